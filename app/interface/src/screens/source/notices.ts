// The banners at the top of the drives view: a scan that is still open, and an update that is
// ready to install.
import { api, type UpdateInfo } from "../../api";
import { el } from "../../dom";
import { formatCount, plural } from "../../format";
import { showScreen } from "../../navigation";
import { state } from "../../state";
import { icon } from "../../icons";
import { isRunning } from "../../records";
import { toast } from "../../toast";

export function scanBannerKey(): string {
  const scan = state.scan;
  return scan === null ? "none" : `${scan.id}|${isRunning(scan)}|${scan.files.size}`;
}

// The banner is built anew as files arrive; its link keeps one focus key whatever it leads to,
// so the keyboard stays on it.
function bannerLink(text: string, onclick: () => void): HTMLElement {
  return el("button", { class: "link", type: "button", "data-focus": "scan-banner", onclick }, [text]);
}

export function scanBanner(): HTMLElement | null {
  const scan = state.scan;
  if (scan === null) return null;
  const count = scan.files.size;
  if (isRunning(scan)) {
    return el("div", { class: "banner ok scan-banner" }, [
      icon("clock"),
      el("span", { class: "banner-text" }, [
        `Still scanning ${scan.name}: ${formatCount(count)} ${count === 1 ? "file" : "files"} found so far.`,
      ]),
      bannerLink("Back to Scan", () => showScreen("scan")),
    ]);
  }
  return el("div", { class: "banner note scan-banner" }, [
    icon("info"),
    el("span", { class: "banner-text" }, [`${scan.name}: ${plural(count, "file")} found.`]),
    count > 0 ? bannerLink("Back to Results", () => showScreen("results")) : bannerLink("Back to Scan", () => showScreen("scan")),
  ]);
}

// One update check per run, shared by every draw; a failed check is no update.
let updateCheck: Promise<UpdateInfo | null> | null = null;

export function checkForUpdate(): Promise<UpdateInfo | null> {
  updateCheck ??= api.checkUpdate().catch(() => null);
  return updateCheck;
}

// One install at a time for the whole run: the notice may be drawn again while one is under
// way (the drives view is left and shown again), and it keeps saying so until it answers.
let installing = false;
const installLinks = new Set<HTMLButtonElement>();

function showInstalling(link: HTMLButtonElement): void {
  link.textContent = installing ? "Updating…" : "Restart to Update";
  link.disabled = installing;
}

export function updateNotice(slot: HTMLElement, update: UpdateInfo): void {
  const link = el("button", { class: "link", type: "button" });
  for (const old of installLinks) if (!old.isConnected) installLinks.delete(old);
  installLinks.add(link);
  showInstalling(link);
  link.addEventListener("click", () => {
    if (installing) return;
    installing = true;
    for (const each of installLinks) showInstalling(each);
    api.installUpdate().then(
      () => {
        // Nothing newer after all: the application goes on as it is.
        installing = false;
        for (const each of installLinks) showInstalling(each);
      },
      (error: unknown) => {
        installing = false;
        for (const each of installLinks) showInstalling(each);
        toast(String(error));
      },
    );
  });
  slot.replaceChildren(
    el("div", { class: "banner ok" }, [
      icon("info"),
      el("span", { class: "banner-text" }, [`Version ${update.version} is ready.`]),
      link,
    ]),
  );
}
