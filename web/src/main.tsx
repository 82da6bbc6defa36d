import { render } from "preact";
import "./styles.css";
import { resume } from "./session";
import { App } from "./ui/app";

render(<App />, document.getElementById("app")!);
void resume();
