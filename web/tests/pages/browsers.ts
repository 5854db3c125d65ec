// Started once for all page test files: the X server and the two browsers, one with reduced motion.
import type { TestProject } from "vitest/node";
import { startBrowsers, type Browsers } from "./webkit";

declare module "vitest" {
  export interface ProvidedContext {
    browsers: Browsers;
  }
}

export default async function setup(project: TestProject) {
  const { sessions, close } = await startBrowsers();
  project.provide("browsers", sessions);
  return close;
}
