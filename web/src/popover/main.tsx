import { render } from "preact";
import { Popover } from "./Popover";
import "./popover.css";

render(<Popover />, document.getElementById("root")!);
