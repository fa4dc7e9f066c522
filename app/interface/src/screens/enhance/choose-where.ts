// "Save to" in the choosing view: next to the originals, or in a folder the user picks.
import { api, openDialog } from "../../api";
import { el, setText } from "../../dom";
import type { Scope } from "../../scope";
import { toast } from "../../toast";
import type { Choices } from "./enhance-choices";

// `scope` answers the view's scope once it is on show; `group` names its radio buttons.
export function saveToGroup(choices: Choices, startIn: string, group: string, scope: () => Scope | null): HTMLElement {
  const nextTo = el("input", {
    type: "radio",
    name: `${group}-where`,
    checked: true,
    onchange: () => {
      choices.folder = null;
      showWhere();
    },
  });
  const inFolder = el("input", {
    type: "radio",
    name: `${group}-where`,
    onchange: () => {
      if (choices.folder === null) pickFolder();
    },
  });
  const folderText = el("span", null, ["Choose a folder…"]);

  function showWhere(): void {
    nextTo.checked = choices.folder === null;
    inFolder.checked = choices.folder !== null;
    setText(folderText, choices.folder?.display ?? "Choose a folder…");
  }

  function pickFolder(): void {
    const options = {
      title: "Save enhanced photos to",
      directory: true,
      multiple: false,
      canCreateDirectories: true,
      defaultPath: choices.folder?.path ?? startIn,
    };
    scope()?.when(
      openDialog(options),
      (path) => {
        if (typeof path === "string" && path !== "") {
          const folder = { path, display: path };
          choices.folder = folder;
          scope()?.when(api.describeFolder(path), (info) => {
            if (choices.folder !== folder || typeof info?.display !== "string") return;
            folder.display = info.display;
            showWhere();
          });
        }
        showWhere();
      },
      (error) => {
        toast(error);
        showWhere();
      },
    );
  }

  return el("div", { class: "enh-group", role: "radiogroup", "aria-label": "Save to" }, [
    el("div", { class: "enh-label" }, ["Save to"]),
    el("label", { class: "enh-choice" }, [
      nextTo,
      el("span", { class: "enh-choice-text" }, [
        el("b", null, ["Next to the originals"]),
        el("span", null, ["Named “photo (enhanced).jpg”, in the same folders."]),
      ]),
    ]),
    el("label", { class: "enh-choice" }, [
      inFolder,
      el("span", { class: "enh-choice-text" }, [
        el("b", null, ["In a folder you choose"]),
        el("span", { class: "enh-folder" }, [
          folderText,
          el("button", { class: "link-btn", type: "button", onclick: pickFolder }, ["Change"]),
        ]),
      ]),
    ]),
  ]);
}
