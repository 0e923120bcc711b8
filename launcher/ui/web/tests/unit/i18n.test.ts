import { describe, expect, test } from "vitest";
import { LANGUAGES, TEXTS, type TextTable, languageFromLocale, lookup } from "../../src/i18n";

describe("languageFromLocale", () => {
  test.each([
    ["zh_Hant_TW", "zh-tw"],
    ["zh-HK", "zh-tw"],
    ["zh_MO", "zh-tw"],
    ["zh-Hant", "zh-tw"],
    ["zh-TW", "zh-tw"],
    ["zh-CN", "zh-cn"],
    ["zh_Hans_CN", "zh-cn"],
    ["zh", "zh-cn"],
    ["zh-SG", "zh-cn"],
    ["en-US", "en"],
    ["EN", "en"],
    ["  ja_JP  ", "ja"],
    ["vi", "vi"],
    ["th-TH", "th"],
    ["id_ID", "id"],
    ["ms-MY", "ms"],
    ["ko-KR", "ko"],
    ["fr", "ko"],
    ["fr-CA", "ko"],
    // "tw" is only a region for Chinese, never a language of its own.
    ["tw", "ko"],
    ["english", "ko"],
    ["", "ko"],
    ["   ", "ko"],
    [null, "ko"],
    [undefined, "ko"],
    [42, "ko"],
  ])("%j gives %s", (locale, expected) => {
    expect(languageFromLocale(locale)).toBe(expected);
  });
});

describe("text lookup", () => {
  test("a key missing in the current language falls back to Korean", () => {
    const table = { ko: { ...TEXTS.ko }, en: { update: "Update" } } as TextTable;
    expect(lookup(table, "en", "update")).toBe("Update");
    expect(lookup(table, "en", "retry")).toBe("다시 시도");
    expect(lookup(table, "ja", "retry")).toBe("다시 시도");
  });

  test("every language translates every key", () => {
    const keys = Object.keys(TEXTS.ko).sort();
    for (const language of LANGUAGES) {
      const own = TEXTS[language] ?? {};
      expect(Object.keys(own).sort(), language).toEqual(keys);
      for (const key of keys) expect(own[key as keyof typeof own], `${language}.${key}`).toMatch(/\S/);
    }
  });
});
