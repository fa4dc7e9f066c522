// Start-up: the platform class, the window's key blockers, the enhance dialog, the scan event
// listeners, then the first screen.
import "./tokens.css";
import "./style.css";
import { platform } from "./frame";
import { installBlockers } from "./keys";
import { registerScreen, showScreen } from "./navigation";
import { listenToScans } from "./scans";
// The screens in the order their stylesheets follow one another.
import { sourceScreen } from "./screens/source";
import { scanScreen } from "./screens/scan";
import { recoverScreen } from "./screens/recover";
import { doneScreen } from "./screens/done";
import { listenForEnhanceRequests } from "./screens/enhance";
import { resultsScreen } from "./screens/results";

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
