import "./style.css";
import { startApp } from "./app";
import { nativeBridge } from "./bridge";

startApp(document.getElementById("app")!, nativeBridge());
