import { render } from "preact";
import { Island } from "./Island";
import "./island.css";

render(<Island />, document.getElementById("root")!);
