// The inspector beside the grid: the picked file's preview, verdict and facts.
import { el, Keyed, type Child } from "../../dom";
import { kindIcon, noPreviewText, previewImage, tileColour, typeName } from "../../files";
import { formatSize } from "../../format";
import { platform } from "../../frame";
import { icon } from "../../icons";
import { fadeIn } from "../../motion";
import type { FoundFile } from "../../records";
import { facts, verdict } from "./review";
import type { Results } from "./context";

export interface Inspector {
  readonly host: HTMLElement;
  refresh(): void;
}

export function inspector(results: Results): Inspector {
  const { scope, scan, review } = results;
  const panel = new Keyed(el("aside", { class: "inspector", "aria-label": "Preview" }));
  // The file shown last; undefined until the first draw, which does not fade in.
  let inspected: number | null | undefined;

  function build(file: FoundFile | undefined): Child[] {
    if (file === undefined) return [el("p", { class: "inspector-empty" }, ["Choose a file to preview it."])];
    const preview = scan.previews.get(file.id);
    const url = previewImage(preview);
    const v = verdict(file, platform);
    const picture =
      url === null
        ? el("div", { class: "preview", style: { background: tileColour(file.name) } }, [
            icon(kindIcon(file.kind), { size: 40, color: "#fff" }),
            preview === undefined ? null : el("span", { class: "preview-note" }, [noPreviewText(file.condition)]),
          ])
        : el("div", { class: "preview has-image" }, [el("img", { src: url, alt: `Preview of ${file.name}`, draggable: "false" })]);
    return [
      picture,
      el("div", { class: "name" }, [file.name]),
      el("div", { class: "kind num" }, [`${typeName(file)} · ${formatSize(file.size)}`]),
      el("p", { class: `verdict ${v.condition}` }, [el("b", null, [v.lead]), v.rest]),
      el(
        "dl",
        { class: "facts" },
        facts(file, preview).flatMap(([term, value]) => [el("dt", null, [term]), el("dd", null, [value])]),
      ),
      el("p", { class: "footnote" }, [
        "Previews are rendered from the recovered data itself. What you see here is what you get back.",
      ]),
    ];
  }

  function refresh(): void {
    const id = review.picked;
    const file = id === null ? undefined : scan.files.get(id);
    const preview = id === null ? undefined : scan.previews.get(id);
    const key = JSON.stringify([
      file ?? null,
      preview === undefined ? null : { ...preview, data_url: previewImage(preview) !== null },
    ]);
    const rebuilt = panel.update(key, () => build(file));
    if (rebuilt && inspected !== undefined && inspected !== id && file !== undefined) {
      scope.frame(() => fadeIn(panel.host, 180));
    }
    inspected = id;
  }

  return { host: panel.host, refresh };
}
