// Start-up: the platform class, the window's key blockers, the enhance dialog, the scan event
// listeners, then the first screen.
import "./style.css";
import { installBlockers, listenToScans, platform, registerScreen, showScreen } from "./frame";
import { doneScreen } from "./screens/done";
import { listenForEnhanceRequests } from "./screens/enhance";
import { recoverScreen } from "./screens/recover";
import { resultsScreen } from "./screens/results";
import { scanScreen } from "./screens/scan";
import { sourceScreen } from "./screens/source";

document.documentElement.classList.add(`platform-${platform}`);
installBlockers();
registerScreen("source", sourceScreen);
registerScreen("scan", scanScreen);
registerScreen("results", resultsScreen);
registerScreen("recover", recoverScreen);
registerScreen("done", doneScreen);
listenForEnhanceRequests();
void listenToScans();
showScreen("source");
