// The help view: the maker's help pages, opened in the browser, and the version to quote when
// writing to support.
import { helpPages } from "./account-view";
import { api } from "../../api";
import { clearChildren, el } from "../../dom";
import { state } from "../../state";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import { chooseSourceButton, fetchAccountStatus, footerBar, openSitePage, type PanelView } from "./panel-view";

export function helpView(onChooseSource: () => void): PanelView {
  const root = el("main", { class: "panel-main help-view" });
  const version = el("span", { class: "num" });
  api.appVersion().then(
    (text) => {
      version.textContent = text;
    },
    () => {},
  );

  const draw = (): void => {
    clearChildren(root);
    const site = state.account?.site ?? false;
    const pages = helpPages.map((page) =>
      el("button", { class: "source-row", type: "button", disabled: !site, onclick: () => openSitePage(page.path) }, [
        el("span", { class: "source-icon" }, [icon(page.icon, { size: 20, stroke: 1.2 })]),
        el("span", { class: "source-names wide" }, [
          el("span", { class: "source-name" }, [page.title]),
          el("span", { class: "source-detail" }, [page.detail]),
        ]),
        el("span", { class: "grow" }),
        el("span", { class: "choose" }, ["Open ", icon("external", { size: 12, stroke: 1.5 })]),
      ]),
    );
    root.append(
      el("div", { class: "heading" }, [
        el("h1", { class: "title" }, ["Help & support"]),
        el("p", { class: "lede" }, ["Answers to most questions are in the help centre. If you are stuck, write to us."]),
      ]),
      el("div", { class: "scroll" }, [
        el("div", { class: "list-card" }, pages),
        site ? null : el("p", { class: "footnote" }, ["The help pages are not connected in this version of the app."]),
      ]),
      el("div", { class: "grow" }),
      footerBar(["Tessarin ", version, ". Mention the version when you contact support."], [chooseSourceButton(onChooseSource)]),
    );
    stagger(pages);
  };

  draw();
  if (state.account === null) void fetchAccountStatus().then(draw);
  return { element: root, dispose: () => {} };
}
