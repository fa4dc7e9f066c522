// Where "Review" leads until the full review screen takes its place: what the scan found,
// and the way back to it.
import { el } from "../dom";
import { plural } from "../format";
import { panelHeader, readOnlyNote, showScreen, sideBackButton, state, stepBar, windowLights } from "../frame";
import { onRedraw } from "../redraw";
import { Scope } from "../scope";

export function resultsScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const count = el("p", { class: "lede" });
  const draw = (): void => {
    count.textContent = plural(state.scan?.files.size ?? 0, "file") + " found.";
  };
  host.append(
    el("div", { class: "window results" }, [
      el("aside", { class: "sidebar" }, [
        windowLights(),
        el("div", { class: "side-group" }, [sideBackButton()]),
        el("div", { class: "spacer" }),
        readOnlyNote(),
      ]),
      el("main", { class: "panel" }, [
        panelHeader([el("div", { class: "panel-title" }, [state.scan?.name ?? ""]), stepBar(3)]),
        el("div", { class: "panel-main" }, [el("h1", { class: "title" }, ["Review"]), count, el("div", { class: "spacer" })]),
        el("footer", { class: "footer-bar" }, [
          el("div", { class: "spacer" }),
          el("button", { class: "btn", type: "button", onclick: () => showScreen("scan") }, ["Back to Scan"]),
        ]),
      ]),
    ]),
  );
  draw();
  scope.add(onRedraw(draw));
  return () => scope.dispose();
}
