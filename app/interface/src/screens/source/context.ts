// What the parts of the source screen share: the screen's scope, the view on show, and the
// actions one part asks of another.
import type { PastRecovery } from "../../api";
import type { Keyed } from "../../dom";
import type { FilterKey } from "./sources";
import type { Scope } from "../../scope";
import type { PanelView } from "./panel-view";

export type View = "drives" | "history" | "account" | "help";

export interface Source {
  readonly scope: Scope;
  view: View;
  // The next draw of a view animates its rows.
  animate: boolean;
  // The past recoveries, once loaded on this screen.
  history: PastRecovery[] | null;
  // The scan banner of the drives view on show, if it is.
  banner: Keyed | null;
  // The account or help view on show, if one is.
  embedded: PanelView | null;
  redraw(): void;
  drawSidebar(): void;
  select(id: string): void;
  startSelected(): void;
  showDrives(filter: FilterKey): void;
  showHistory(): void;
  showAccount(): void;
  showHelp(): void;
  openImage(): void;
  scanFolder(): void;
}
