import { render } from "preact";
import { Island } from "./Island";
import { drawMotion } from "../shared/host";
import { enableNativeMotion } from "../shared/nativeMotion";
import "./island.css";

render(<Island />, document.getElementById("root")!);
enableNativeMotion(drawMotion);
