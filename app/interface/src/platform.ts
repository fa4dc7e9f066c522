// Which desktop the page runs on, and the words that change with it: the "platform" query
// parameter when present, else the browser's user agent.

export type Platform = "mac" | "windows" | "linux";

export function detectPlatform(search: string, userAgent: string): Platform {
  const param = new URLSearchParams(search).get("platform");
  if (param !== null) {
    const p = param.toLowerCase();
    if (p.startsWith("win")) return "windows";
    if (p.startsWith("linux")) return "linux";
    return "mac";
  }
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if ((ua.includes("linux") || ua.includes("x11")) && !ua.includes("android")) return "linux";
  return "mac";
}

export interface Words {
  computer: string;
  thisLower: string;
  thisUpper: string;
  your: string;
  any: string;
  fileManager: string;
  reveal: string;
  permission: string;
  reader: string;
}

const computers: Record<Platform, string> = { mac: "Mac", windows: "PC", linux: "computer" };
const fileManagers: Record<Platform, string> = { mac: "Finder", windows: "File Explorer", linux: "Files" };
const permissions: Record<Platform, string> = {
  mac: "macOS asks for your password before any app can read a card directly. Tessarin only reads; nothing is written to the card.",
  windows:
    "Windows asks for permission before any app can read a card directly. Click Yes. Tessarin only reads; nothing is written to the card.",
  linux:
    "Your computer asks for your password before any app can read a card directly. Tessarin only reads; nothing is written to the card.",
};

export function wordsFor(platform: Platform): Words {
  const computer = computers[platform];
  const fileManager = fileManagers[platform];
  return {
    computer,
    thisLower: `this ${computer}`,
    thisUpper: `This ${computer}`,
    your: `your ${computer}`,
    any: `any ${computer}`,
    fileManager,
    reveal: `Show in ${fileManager}`,
    permission: permissions[platform],
    reader: `The ${platform === "windows" ? "permission" : "password"} lets a small helper read the card. It can only read, and it stops when you quit the app.`,
  };
}

// The shortcut modifier: Cmd on the Mac, Ctrl elsewhere.
export function modKeyHeld(platform: Platform, e: { metaKey: boolean; ctrlKey: boolean }): boolean {
  return platform === "mac" ? e.metaKey : e.ctrlKey;
}
