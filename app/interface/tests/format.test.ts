import { beforeAll, describe, expect, it } from "vitest";
import {
  formatCapacity,
  formatClock,
  formatCount,
  formatSize,
  formatUsed,
  formatWhen,
  plural,
  timeLeftText,
} from "../src/format";

beforeAll(() => {
  // Node reads the zone from the environment each time it changes.
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "UTC";
});

describe("formats", () => {
  it.each([
    [formatCount, 0, "0"],
    [formatCount, 1234, "1,234"],
    [formatCount, 1234567, "1,234,567"],
    [formatSize, 1, "1 bytes"],
    [formatSize, 512, "512 bytes"],
    [formatSize, 999, "999 bytes"],
    [formatSize, 640_000, "640 KB"],
    [formatSize, 999_500, "1000 KB"],
    [formatSize, 12_345_678, "12.3 MB"],
    [formatSize, 2e9, "2.0 GB"],
    [formatSize, 1.5e12, "1.50 TB"],
    [formatCapacity, 1, "0 MB"],
    [formatCapacity, 512e6, "512 MB"],
    [formatCapacity, 63_864_569_856, "64 GB"],
    [formatCapacity, 2e12, "2 TB"],
    [formatCapacity, 1.5e12, "1.5 TB"],
    [formatCapacity, 1.25e12, "1.25 TB"],
    [formatCapacity, 12.4e12, "12 TB"],
    [formatUsed, 800e6, "800 MB"],
    [formatUsed, 31.94e9, "31.9 GB"],
    [formatUsed, 250e9, "250 GB"],
    [formatUsed, 1.5e12, "1.50 TB"],
    [formatClock, 0, "0:00"],
    [formatClock, 7_000, "0:07"],
    [formatClock, 59_500, "1:00"],
    [formatClock, 725_000, "12:05"],
    [formatClock, 3_723_000, "1:02:03"],
    [timeLeftText, 0, "Working out how long this will take."],
    [timeLeftText, Infinity, "Working out how long this will take."],
    [timeLeftText, NaN, "Working out how long this will take."],
    [timeLeftText, 59, "Less than a minute left."],
    [timeLeftText, 89, "About 1 minute left."],
    [timeLeftText, 90, "About 2 minutes left."],
    [timeLeftText, 720, "About 12 minutes left."],
  ] as [(n: number) => string, number, string][])("%o of %d is %s", (format, value, text) => {
    expect(format(value)).toBe(text);
  });

  it.each([
    [1, "file", undefined, "1 file"],
    [0, "file", undefined, "0 files"],
    [2000, "file", undefined, "2,000 files"],
    [3, "recovery", "recoveries", "3 recoveries"],
  ])("plural(%d, %s, %s) is %s", (count, word, form, text) => {
    expect(form === undefined ? plural(count, word) : plural(count, word, form)).toBe(text);
  });

  it("writes a recovery's moment in en-GB, day first", () => {
    expect(formatWhen(1_704_290_700)).toBe("3 Jan 2024, 14:05");
  });
});
