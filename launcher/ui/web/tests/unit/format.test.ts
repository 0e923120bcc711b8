import { describe, expect, test } from "vitest";
import { accountLabel, errorText, escapeHtml, updateFailureText, versionLabel } from "../../src/format";

describe("escapeHtml", () => {
  test.each([
    ["<b>x</b>&\"'", "&lt;b&gt;x&lt;/b&gt;&amp;&quot;&#39;"],
    ["&amp;", "&amp;amp;"],
    ["plain 텍스트", "plain 텍스트"],
    ["", ""],
    [null, ""],
    [undefined, ""],
    [7, "7"],
  ])("%j", (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });

  test("the result parses back to the original text", () => {
    const raw = `<img src=x onerror="alert('1')">&lt;`;
    const decoded = escapeHtml(raw)
      .replace(/&lt;/g, "<")
      .replace(/&gt;/g, ">")
      .replace(/&quot;/g, '"')
      .replace(/&#39;/g, "'")
      .replace(/&amp;/g, "&");
    expect(decoded).toBe(raw);
    expect(escapeHtml(raw)).not.toMatch(/[<>"']/);
  });
});

describe("errorText", () => {
  test.each([
    ["rejected command text", "network down", "network down"],
    ["local error", new Error("세션 토큰을 받지 못했습니다."), "Error: 세션 토큰을 받지 못했습니다."],
    ["typed error", new TypeError("bad"), "TypeError: bad"],
  ])("%s", (_, error, expected) => {
    expect(errorText(error)).toBe(expected);
  });
});

describe("updateFailureText", () => {
  const label = "업데이트 실패";
  const long = "0123456789".repeat(12);

  test.each([
    ["plain text", "disk full", `${label}: disk full`],
    ["leading Error: and blanks go", "Error:    signature mismatch", `${label}: signature mismatch`],
    ["Error object", new Error("signature mismatch"), `${label}: signature mismatch`],
    ["only the leading Error: goes", "Error: Error: twice", `${label}: Error: twice`],
    ["Error: elsewhere stays", "download Error: 404", `${label}: download Error: 404`],
    ["cut to 90 characters", long, `${label}: ${long.slice(0, 90)}`],
    ["cut after stripping the prefix", `Error: ${long}`, `${label}: ${long.slice(0, 90)}`],
    ["exactly 90 stays whole", long.slice(0, 90), `${label}: ${long.slice(0, 90)}`],
    ["empty text shows the label alone", "", label],
    ["nothing after the prefix", "Error:   ", label],
  ])("%s", (_, error, expected) => {
    expect(updateFailureText(label, error)).toBe(expected);
  });

  test("counts characters, not UTF-16 units", () => {
    const detail = updateFailureText(label, "😀".repeat(100)).slice(label.length + 2);
    expect(Array.from(detail)).toHaveLength(90);
    expect(detail).toBe("😀".repeat(90));
  });
});

describe("versionLabel", () => {
  test.each([
    ["1.4.2", "v1.4.2"],
    ["?", ""],
    ["", ""],
  ])("%j gives %j", (version, expected) => {
    expect(versionLabel(version)).toBe(expected);
  });
});

describe("accountLabel", () => {
  test.each([
    ["a@b.c", "Kim", "a@b.c"],
    ["", "Kim", "Kim"],
    [null, "Kim", "Kim"],
    [undefined, undefined, "-"],
    ["", "", "-"],
  ])("email %j, name %j gives %j", (email, name, expected) => {
    expect(accountLabel(email, name)).toBe(expected);
  });
});
