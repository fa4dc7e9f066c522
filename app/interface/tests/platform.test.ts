import { describe, expect, it } from "vitest";
import { detectPlatform } from "../src/platform";

describe("detectPlatform", () => {
  it.each([
    ["?platform=Windows", "", "windows"],
    ["?platform=linux-x64", "Macintosh", "linux"],
    ["?platform=other", "X11; Linux", "mac"],
    ["", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["", "Mozilla/5.0 (Linux; Android 14)", "mac"],
    ["", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
  ])("%s %s is %s", (search, ua, expected) => {
    expect(detectPlatform(search, ua)).toBe(expected);
  });
});
