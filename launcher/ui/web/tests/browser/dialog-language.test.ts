import { describe, expect, test } from "vitest";
import { SIGNED_IN, signedIn, text, useBrowser } from "./harness";

const open = useBrowser();

describe("rejection dialog", () => {
  test.each([
    ["the engine's reason", "PC-2에서 실행 중입니다", "PC-2에서 실행 중입니다"],
    ["the default text when the reason is empty", "", "다른 PC에서 TIRVAL 런처가 실행 중입니다. 그 PC를 종료한 뒤 다시 시도하세요."],
    ["the reason literally", "<b>PC</b>", "<b>PC</b>"],
  ])("shows %s over the status screen", async (_, rejectReason, expected) => {
    const app = await open();
    await signedIn(app, { rejected: true, rejectReason });
    const dialog = app.page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    expect(await text(app.page, ".reject-title")).toBe("다른 PC에서 실행 중");
    expect(await app.page.locator(".reject-reason").textContent()).toBe(expected);
    expect(await text(app.page, ".reject-retry")).toBe("다시 시도");
    expect(await app.page.locator(".reject-card b").count()).toBe(0);
    // The backdrop covers the whole window, so the screen below takes no clicks.
    const box = (await app.page.locator(".reject-backdrop").boundingBox())!;
    expect(box).toEqual({ x: 0, y: 0, width: 420, height: 640 });
    await app.page.mouse.click(210, 620);
    expect(await app.bridge.count("list_orgs")).toBe(0);
  });

  test("appears over the login screen too and is removed by a non-rejected status", async () => {
    const app = await open();
    await app.bridge.emit("engine-status", { ...SIGNED_IN, loggedIn: false, rejected: true });
    await app.page.locator(".reject-backdrop").waitFor();
    expect(await app.page.locator(".screen.login").count()).toBe(1);
    await app.bridge.emit("engine-status", { ...SIGNED_IN, loggedIn: false, rejected: false });
    await app.page.locator(".reject-backdrop").waitFor({ state: "detached" });
  });

  test("a second rejection only replaces the reason", async () => {
    const app = await open();
    await signedIn(app, { rejected: true, rejectReason: "first" });
    await app.page.click(".reject-retry");
    await app.bridge.emit("engine-status", { ...SIGNED_IN, rejected: true, rejectReason: "second" });
    expect(await app.page.locator(".reject-backdrop").count()).toBe(1);
    expect(await text(app.page, ".reject-reason")).toBe("second");
    // The retry in progress is left alone.
    expect(await text(app.page, ".reject-retry")).toBe("재연결 중…");
  });

  test.each([
    ["succeeds", { value: null }],
    ["fails", { error: "pipe closed" }],
  ])("retry asks the engine and rests 1.5 s when engine_retry %s", async (_, reply) => {
    const app = await open({ replies: { engine_retry: reply } });
    await signedIn(app, { rejected: true });
    const retry = app.page.locator(".reject-retry");
    await retry.click();
    expect(await app.bridge.waitForCall("engine_retry")).toMatchObject({ args: null });
    expect(await retry.innerText()).toBe("재연결 중…");
    expect(await retry.isDisabled()).toBe(true);
    await app.page.waitForTimeout(1_000);
    expect(await retry.isDisabled()).toBe(true);
    await expect.poll(() => retry.isEnabled(), { timeout: 10_000 }).toBe(true);
    expect(await retry.innerText()).toBe("다시 시도");
    expect(await app.bridge.count("engine_retry")).toBe(1);
  });

  test("is removed when the engine recovers and keeps the status screen", async () => {
    const app = await open();
    await signedIn(app, { rejected: true });
    await app.page.click(".reject-retry");
    await app.bridge.emit("engine-status", SIGNED_IN);
    await app.page.locator(".reject-backdrop").waitFor({ state: "detached" });
    expect(await app.page.locator(".screen.status").count()).toBe(1);
  });
});

describe("language", () => {
  test.each([
    ["zh_Hant_TW", "TIRVAL 啟動器", "最新版本"],
    ["zh-CN", "TIRVAL 启动器", "最新版本"],
    ["en-US", "TIRVAL Launcher", "Up to date"],
    ["ja", "TIRVAL ランチャー", "最新バージョン"],
    ["vi_VN", "Trình khởi chạy TIRVAL", "Phiên bản mới nhất"],
    ["th", "ตัวเรียกใช้ TIRVAL", "เวอร์ชันล่าสุด"],
    ["id-ID", "Peluncur TIRVAL", "Versi terbaru"],
    ["ms", "Pelancar TIRVAL", "Versi terkini"],
    ["fr", "TIRVAL 런처", "최신 버전"],
    [null, "TIRVAL 런처", "최신 버전"],
  ])("orgLocale %j titles the window %j", async (orgLocale, title, upToDate) => {
    const app = await open();
    await signedIn(app, { orgLocale });
    expect(await app.page.title()).toBe(title);
    expect(await text(app.page, ".status .title")).toBe(title);
    await expect.poll(() => text(app.page, ".update-btn")).toBe(upToDate);
  });

  test("a language change rebuilds the status screen in the new language", async () => {
    const app = await open();
    await signedIn(app, { orgName: "" });
    expect(await text(app.page, ".org-name")).toBe("워크스페이스");
    await app.page.evaluate(() => ((document.querySelector(".screen") as any).__marker = true));
    await app.bridge.emit("engine-status", { ...SIGNED_IN, orgName: "", orgLocale: "en_GB" });
    await expect.poll(() => app.page.title()).toBe("TIRVAL Launcher");
    expect(await app.page.evaluate(() => (document.querySelector(".screen") as any).__marker)).toBeUndefined();
    expect(await text(app.page, ".org-name")).toBe("Workspace");
    expect(await text(app.page, ".logout")).toBe("Log out");
    expect(await text(app.page, ".root-label")).toBe("TIRVAL database root folder");
    expect(await app.page.locator(".org-btn").getAttribute("title")).toBe("Select a workspace to connect");
    await expect.poll(() => text(app.page, ".update-btn")).toBe("Up to date");
  });

  test("a logged-out status changes the window title but leaves the login screen as it is", async () => {
    const app = await open();
    await app.bridge.emit("engine-status", { ...SIGNED_IN, loggedIn: false, orgLocale: "ja_JP" });
    await expect.poll(() => app.page.title()).toBe("TIRVAL ランチャー");
    expect(await text(app.page, ".signin-btn.google")).toBe("Google로 계속하기");
  });

  test("the dialog and failures use the current language", async () => {
    const app = await open({ replies: { list_orgs: { error: "x" } } });
    await signedIn(app, { orgLocale: "zh-HK", rejected: true });
    expect(await text(app.page, ".reject-title")).toBe("正在其他電腦上執行");
    expect(await text(app.page, ".reject-reason")).toBe("TIRVAL 啟動器正在其他電腦上執行。請關閉該電腦後再試一次。");
    await app.bridge.emit("engine-status", { ...SIGNED_IN, orgLocale: "zh-HK" });
    await app.page.click(".org-btn");
    await expect.poll(() => text(app.page, ".org-list")).toBe("無法載入清單");
  });
});
