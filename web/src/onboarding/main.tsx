import { render } from "preact";
import { Onboarding } from "./Onboarding";
import "./onboarding.css";

render(<Onboarding />, document.getElementById("root")!);
