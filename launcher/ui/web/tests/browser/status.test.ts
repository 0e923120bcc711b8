import { describe, expect, test } from "vitest";
import { type App, SIGNED_IN, signedIn, text, useBrowser } from "./harness";

const open = useBrowser();

describe("status screen content", () => {
  test("shows the engine's state", async () => {
    const app = await open();
    await signedIn(app);
    const { page } = app;
    expect(await text(page, ".status .title")).toBe("TIRVAL 런처");
    expect(await page.locator(".status img.wordmark").getAttribute("src")).toBe("/Logo_Tirval.svg");
    expect(await text(page, ".root-label")).toBe("TIRVAL 데이터베이스 루트폴더 위치");
    expect(await text(page, ".root-path")).toBe("C:\\TIRVAL\\db");
    expect(await page.locator(".root-btn").getAttribute("title")).toBe("C:\\TIRVAL\\db");
    expect(await text(page, ".org-name")).toBe("Acme");
    expect(await page.locator(".org-btn").getAttribute("title")).toBe("연결할 워크스페이스를 선택하세요");
    expect(await text(page, ".account")).toBe("kim@example.com");
    expect(await text(page, ".logout")).toBe("로그아웃");
    expect(await text(page, ".version")).toBe("v1.2.3");
    expect(await page.locator(".org-list").isHidden()).toBe(true);
  });

  test.each([
    ["email wins", { email: "a@b.c", name: "Kim" }, "a@b.c"],
    ["name without email", { email: "", name: "Kim" }, "Kim"],
    ["neither", { email: null, name: null }, "-"],
  ])("account line: %s", async (_, fields, expected) => {
    const app = await open();
    await signedIn(app, fields);
    expect(await text(app.page, ".account")).toBe(expected);
  });

  test.each([
    ["empty", ""],
    ["missing", undefined],
  ])("a %s root shows a dash and no tooltip", async (_, root) => {
    const app = await open();
    await signedIn(app, { root });
    expect(await app.page.locator(".root-path").textContent()).toBe("—");
    expect(await app.page.locator(".root-btn").getAttribute("title")).toBe("");
  });

  test("no organisation name shows the placeholder", async () => {
    const app = await open();
    await signedIn(app, { orgName: "" });
    expect(await text(app.page, ".org-name")).toBe("워크스페이스");
  });

  test("values are shown literally, never as markup", async () => {
    const app = await open();
    const evil = `<img src=x onerror="window.__pwned=1">`;
    await signedIn(app, { email: evil, root: `<b>C:</b>`, orgName: "<i>Acme</i>" });
    expect(await text(app.page, ".account")).toBe(evil);
    expect(await text(app.page, ".root-path")).toBe("<b>C:</b>");
    expect(await text(app.page, ".org-name")).toBe("<i>Acme</i>");
    expect(await app.page.locator(".status img, .status b, .status i").count()).toBe(1);
    expect(await app.page.evaluate(() => (window as any).__pwned)).toBeUndefined();
  });

  test("a later engine-status refills the same screen", async () => {
    const app = await open();
    await signedIn(app);
    await app.page.evaluate(() => ((document.querySelector(".screen") as any).__marker = true));
    await app.bridge.emit("engine-status", { ...SIGNED_IN, root: "D:\\data", orgName: "Beta" });
    await expect.poll(() => text(app.page, ".root-path")).toBe("D:\\data");
    expect(await text(app.page, ".org-name")).toBe("Beta");
    expect(await app.page.evaluate(() => (document.querySelector(".screen") as any).__marker)).toBe(true);
  });

  test.each([
    ["rejected", { error: "no" }, ""],
    ["late", null, "v9.9.9"],
  ])("version line when app_version is %s", async (_, reply, expected) => {
    const app = await open({ replies: { app_version: reply } });
    await signedIn(app);
    if (!reply) {
      expect(await app.page.locator(".version").textContent()).toBe("");
      await app.bridge.resolve(await app.bridge.waitForCall("app_version"), "9.9.9");
    }
    await expect.poll(() => app.page.locator(".version").textContent()).toBe(expected);
  });

  test.each([
    ["succeeds", { value: null }],
    ["fails", { error: "cancelled" }],
  ])("the root folder button rests 1.2 s after change_workspace %s", async (_, reply) => {
    const app = await open({ replies: { change_workspace: null } });
    await signedIn(app);
    const button = app.page.locator(".root-btn");
    await button.click();
    const call = await app.bridge.waitForCall("change_workspace");
    expect(await button.isDisabled()).toBe(true);
    await app.page.waitForTimeout(1_400);
    // Still disabled: the pause counts from the answer, not from the click.
    expect(await button.isDisabled()).toBe(true);
    if ("value" in reply) await app.bridge.resolve(call);
    else await app.bridge.reject(call, reply.error);
    await app.page.waitForTimeout(600);
    expect(await button.isDisabled()).toBe(true);
    await expect.poll(() => button.isEnabled(), { timeout: 10_000 }).toBe(true);
    expect(await app.bridge.count("change_workspace")).toBe(1);
  });
});

describe("organisation selector", () => {
  const ORGS = [
    { id: "org-0", name: "Zeta", locale: "en-US" },
    { id: "org-1", name: "Acme", locale: "" },
    { id: "org-2", name: `<b>x</b>&"'`, locale: "ja" },
  ];

  async function openList(app: App) {
    await app.page.click(".org-btn");
    await app.bridge.waitForCall("list_orgs");
  }

  test("opening asks for the list, shows loading above the button and marks itself open", async () => {
    const app = await open({ replies: { list_orgs: null } });
    await signedIn(app);
    await openList(app);
    const { page } = app;
    expect(await page.locator(".org-list").isVisible()).toBe(true);
    expect(await text(page, ".org-list")).toBe("불러오는 중…");
    expect(await page.locator(".org-btn").getAttribute("aria-expanded")).toBe("true");
    const list = (await page.locator(".org-list").boundingBox())!;
    const button = (await page.locator(".org-btn").boundingBox())!;
    expect(list.y + list.height).toBeLessThanOrEqual(button.y);
    expect(list.y).toBeGreaterThanOrEqual(0);
    // Turned half-way round once its short transition has run.
    await expect
      .poll(() => page.locator(".caret").evaluate((el) => getComputedStyle(el).transform))
      .toBe("matrix(-1, 0, 0, -1, 0, 0)");
  });

  test("a received list shows every entry in order, escaped, with the active one marked", async () => {
    const app = await open();
    await signedIn(app);
    await openList(app);
    await app.bridge.emit("engine-org-select", { orgs: ORGS });
    const items = app.page.locator(".org-item");
    await expect.poll(() => items.count()).toBe(3);
    expect(await items.allTextContents()).toEqual(["Zeta", "Acme", `<b>x</b>&"'`]);
    expect(await app.page.locator(".org-list b").count()).toBe(0);
    expect(await app.page.locator(".org-item.active").allTextContents()).toEqual(["Acme"]);
    const active = await app.page
      .locator(".org-item.active")
      .evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).fontWeight]);
    expect(active).toEqual(["rgb(9, 21, 255)", "800"]);
  });

  test.each([
    ["an empty list", { orgs: [] }, "워크스페이스가 없어요"],
    ["a payload without orgs", {}, "워크스페이스가 없어요"],
  ])("%s shows the no-workspaces text", async (_, payload, expected) => {
    const app = await open();
    await signedIn(app);
    await openList(app);
    await app.bridge.emit("engine-org-select", payload);
    await expect.poll(() => text(app.page, ".org-list")).toBe(expected);
  });

  test("a failed list_orgs shows the load failure in the open list", async () => {
    const app = await open({ replies: { list_orgs: { error: "offline" } } });
    await signedIn(app);
    await openList(app);
    await expect.poll(() => text(app.page, ".org-list")).toBe("목록을 불러오지 못했어요");
  });

  test("a list_orgs failure after the list was closed changes nothing", async () => {
    const app = await open({ replies: { list_orgs: null } });
    await signedIn(app);
    await openList(app);
    await app.page.click(".org-btn");
    expect(await app.page.locator(".org-list").isHidden()).toBe(true);
    await app.bridge.reject(await app.bridge.waitForCall("list_orgs"), "late");
    await app.page.waitForTimeout(50);
    expect(await app.page.locator(".org-list").isHidden()).toBe(true);
    expect(await app.page.locator(".org-btn").getAttribute("aria-expanded")).toBe("false");
  });

  test.each([
    [0, { orgId: "org-0", orgName: "Zeta", orgLocale: "en-US" }],
    [1, { orgId: "org-1", orgName: "Acme", orgLocale: null }],
    [2, { orgId: "org-2", orgName: `<b>x</b>&"'`, orgLocale: "ja" }],
  ])("choosing entry %i selects it and closes the list", async (index, args) => {
    const app = await open({ replies: { select_org: { error: "ignored" } } });
    await signedIn(app, { orgId: "" });
    await openList(app);
    await app.bridge.emit("engine-org-select", { orgs: ORGS });
    await app.page.locator(".org-item").nth(index).click();
    const call = await app.bridge.waitForCall("select_org");
    expect(call.args).toEqual(args);
    expect(await app.page.locator(".org-list").isHidden()).toBe(true);
    expect(await app.page.locator(".org-btn").getAttribute("aria-expanded")).toBe("false");
    expect(await text(app.page, ".org-name")).toBe(args.orgName);
  });

  test.each([
    ["outside the selector", ".account", true],
    ["the button again", ".org-btn", true],
    ["inside the list", ".org-note", false],
  ])("clicking %s", async (_, target, closes) => {
    const app = await open();
    await signedIn(app);
    await app.page.click(".org-btn");
    await app.bridge.emit("engine-org-select", { orgs: [] });
    await app.page.waitForTimeout(20);
    await app.page.click(target);
    expect(await app.page.locator(".org-list").isHidden()).toBe(closes);
  });

  test("a list that arrived on the login screen opens once the status screen is built", async () => {
    const app = await open();
    await app.bridge.emit("engine-org-select", { orgs: ORGS });
    expect(await app.page.locator(".org-list").count()).toBe(0);
    await signedIn(app);
    await expect.poll(() => app.page.locator(".org-item").allTextContents()).toEqual(["Zeta", "Acme", `<b>x</b>&"'`]);
    expect(await app.page.locator(".org-list").isVisible()).toBe(true);
    expect(await app.page.locator(".org-btn").getAttribute("aria-expanded")).toBe("true");
    // It was not asked for, and it is shown only once.
    expect(await app.bridge.count("list_orgs")).toBe(0);
    await app.page.click(".org-btn");
    await app.bridge.emit("engine-status", { ...SIGNED_IN, orgLocale: "en" });
    await app.page.waitForSelector(".status .org-list[hidden]", { state: "attached" });
    expect(await app.page.locator(".org-list").isHidden()).toBe(true);
  });

  test("a list arriving while the status screen is shown opens it without asking", async () => {
    const app = await open();
    await signedIn(app);
    await app.bridge.emit("engine-org-select", { orgs: ORGS.slice(0, 1) });
    await expect.poll(() => app.page.locator(".org-item").allTextContents()).toEqual(["Zeta"]);
    expect(await app.bridge.count("list_orgs")).toBe(0);
  });
});
