import { describe, expect, test } from "vitest";
import { SIGNED_IN, signedIn, text, useBrowser } from "./harness";

const open = useBrowser();

const NO_TOKEN = "Google 로그인 실패: Error: 세션 토큰을 받지 못했습니다.";

describe("login screen", () => {
  test("shows the wordmark, title, both sign-in buttons and the small print in Korean", async () => {
    const { page } = await open();
    expect(await page.title()).toBe("TIRVAL 런처");
    expect(await page.locator(".login img.wordmark").getAttribute("src")).toBe("/Logo_Tirval.svg");
    expect(await page.locator(".login img.wordmark").getAttribute("alt")).toBe("TIRVAL");
    expect(await text(page, ".login .title")).toBe("TIRVAL 런처");
    expect(await text(page, ".signin-btn.apple")).toBe("Apple로 계속하기");
    expect(await text(page, ".signin-btn.google")).toBe("Google로 계속하기");
    expect(await page.locator(".login svg").count()).toBe(2);
    expect(await page.locator(".message").textContent()).toBe("");
    expect(await text(page, ".legal")).toBe("계속하면 이용약관 및 개인정보처리방침에 동의합니다.");
  });

  test("the Apple button only explains that it is not ready", async () => {
    const { page, bridge } = await open();
    const before = (await bridge.calls()).length;
    await page.click(".signin-btn.apple");
    expect(await text(page, ".message")).toBe("Apple 로그인은 준비 중입니다. Google로 계속하세요.");
    expect((await bridge.calls()).length).toBe(before);
  });

  test.each([
    [
      "all fields",
      { jwt: "tok-1", email: "kim@example.com", name: "김철수" },
      { jwt: "tok-1", email: "kim@example.com", name: "김철수" },
    ],
    ["token only", { jwt: "tok-2" }, { jwt: "tok-2", email: null, name: null }],
  ])("sign-in with %s hands the session to the engine and shows the status screen", async (_, result, args) => {
    const { page, bridge } = await open({ replies: { start_engine: null } });
    await page.click(".signin-btn.google");
    const login = await bridge.waitForCall("google_login");
    expect(login.args).toBeNull();
    const google = page.locator(".signin-btn.google");
    expect(await google.isDisabled()).toBe(true);
    expect(await google.innerText()).toBe("브라우저에서 로그인 중…");

    await bridge.resolve(login, result);
    const start = await bridge.waitForCall("start_engine");
    expect(start.args).toEqual(args);
    // The status screen waits for the engine to take the session.
    expect(await page.locator(".screen.login").count()).toBe(1);

    await bridge.resolve(start);
    await page.waitForSelector(".screen.status");
    expect(await page.locator(".screen.login").count()).toBe(0);
  });

  test.each([
    ["a result without jwt", { value: { email: "kim@example.com" } }, null, NO_TOKEN],
    ["a result with an empty jwt", { value: { jwt: "" } }, null, NO_TOKEN],
    ["a null result", { value: null }, null, NO_TOKEN],
    ["a rejected google_login", { error: "브라우저 창이 닫혔습니다" }, null, "Google 로그인 실패: 브라우저 창이 닫혔습니다"],
    ["a rejected start_engine", { value: { jwt: "tok" } }, { error: "engine offline" }, "Google 로그인 실패: engine offline"],
  ])("%s shows the failure and re-enables the button", async (_, loginReply, startReply, message) => {
    const { page, bridge } = await open({ replies: { google_login: loginReply, start_engine: startReply } });
    await page.click(".signin-btn.google");
    await expect.poll(() => page.locator(".message").textContent()).toBe(message);
    const google = page.locator(".signin-btn.google");
    expect(await google.isEnabled()).toBe(true);
    expect(await google.innerText()).toBe("Google로 계속하기");
    expect(await google.locator("svg").count()).toBe(1);
    expect(await page.locator(".screen.login").count()).toBe(1);
    if (!startReply) expect(await bridge.count("start_engine")).toBe(0);
  });

  test("a second attempt after a failure can succeed", async () => {
    const { page, bridge } = await open();
    await page.click(".signin-btn.google");
    await bridge.reject(await bridge.waitForCall("google_login"), "timeout");
    await expect.poll(() => text(page, ".message")).toBe("Google 로그인 실패: timeout");

    await page.click(".signin-btn.google");
    await bridge.resolve(await bridge.waitForCall("google_login", 2), { jwt: "t" });
    await page.waitForSelector(".screen.status");
  });
});

describe("switching screens", () => {
  test("engine-status with loggedIn switches to the status screen and back", async () => {
    const app = await open();
    await signedIn(app);
    await app.bridge.emit("engine-status", { ...SIGNED_IN, loggedIn: false });
    await app.page.waitForSelector(".screen.login");
    expect(await app.page.locator(".screen.status").count()).toBe(0);
  });

  test.each([
    ["succeeds", { value: null }],
    ["fails", { error: "pipe closed" }],
  ])("logout returns to the login screen when engine_logout %s", async (_, reply) => {
    const app = await open({ replies: { engine_logout: reply } });
    await signedIn(app);
    await app.page.click(".logout");
    await app.page.waitForSelector(".screen.login");
    expect(await app.bridge.count("engine_logout")).toBe(1);
    expect(new URL(app.page.url()).hash).toBe("");
  });

  test("a status screen is built once even if sign-in and the engine both report it", async () => {
    const app = await open({ replies: { start_engine: null } });
    await app.page.click(".signin-btn.google");
    await app.bridge.resolve(await app.bridge.waitForCall("google_login"), { jwt: "t" });
    const start = await app.bridge.waitForCall("start_engine");
    await signedIn(app);
    const checks = await app.bridge.count("check_update");
    await app.bridge.resolve(start);
    await app.page.waitForTimeout(100);
    expect(await app.bridge.count("check_update")).toBe(checks);
    expect(await text(app.page, ".account")).toBe("kim@example.com");
  });
});
