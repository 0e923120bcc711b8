import { describe, expect, test } from "vitest";
import { type App, signedIn, text, useBrowser } from "./harness";

const open = useBrowser();

const LONG = "네트워크 오류가 발생했습니다. ".repeat(8);

/** Status screen with the update button's own check still waiting for an answer. */
async function statusWithPendingCheck(app: App) {
  await app.bridge.reply("check_update", null);
  const before = await app.bridge.count("check_update");
  await signedIn(app);
  return app.bridge.waitForCall("check_update", before + 1);
}

function button(app: App) {
  const locator = app.page.locator(".update-btn");
  return {
    text: () => locator.textContent(),
    enabled: () => locator.isEnabled(),
    click: () => locator.click(),
  };
}

describe("update button check", () => {
  test.each([
    ["a newer version", { value: "2.0.0" }, "업데이트"],
    ["no newer version", { value: null }, "최신 버전"],
    ["a failure", { error: "offline" }, "업데이트 확인 실패 — 클릭해 재시도"],
  ])("%s", async (_, reply, label) => {
    const app = await open();
    const check = await statusWithPendingCheck(app);
    expect(await button(app).text()).toBe("업데이트 확인 중…");
    expect(await button(app).enabled()).toBe(false);
    if ("value" in reply) await app.bridge.resolve(check, reply.value);
    else await app.bridge.reject(check, reply.error);
    await expect.poll(() => button(app).text()).toBe(label);
    expect(await button(app).enabled()).toBe(true);
  });

  test("only the latest of overlapping checks sets the button", async () => {
    const app = await open();
    const first = await statusWithPendingCheck(app);
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const second = await app.bridge.waitForCall("check_update", (await app.bridge.count("check_update")));
    expect(second.id).not.toBe(first.id);
    await app.bridge.resolve(second, null);
    await expect.poll(() => button(app).text()).toBe("최신 버전");
    await app.bridge.resolve(first, "2.0.0");
    await app.page.waitForTimeout(50);
    expect(await button(app).text()).toBe("최신 버전");
  });
});

describe("manual update", () => {
  test("checks, downloads, then waits for the restart", async () => {
    const app = await open();
    const check = await statusWithPendingCheck(app);
    await app.bridge.resolve(check, "2.0.0");
    await expect.poll(() => button(app).text()).toBe("업데이트");

    await button(app).click();
    expect(await button(app).text()).toBe("업데이트 확인 중…");
    expect(await button(app).enabled()).toBe(false);
    const manualCheck = await app.bridge.waitForCall("check_update", (await app.bridge.count("check_update")));
    expect(manualCheck.id).toBeGreaterThan(check.id);
    await app.bridge.resolve(manualCheck, "2.0.0");

    const install = await app.bridge.waitForCall("install_update");
    expect(install.args).toBeNull();
    expect(await button(app).text()).toBe("다운로드 중…");
    expect(await button(app).enabled()).toBe(false);
    await app.bridge.resolve(install);
    await expect.poll(() => button(app).text()).toBe("재시작 중…");
    expect(await button(app).enabled()).toBe(false);

    // 1.8 s later the button is usable again, keeps its text, and checks anew.
    const checks = await app.bridge.count("check_update");
    await app.page.waitForTimeout(1_000);
    expect(await button(app).enabled()).toBe(false);
    const followUp = await app.bridge.waitForCall("check_update", checks + 1);
    expect(await button(app).enabled()).toBe(true);
    expect(await button(app).text()).toBe("재시작 중…");
    await app.bridge.resolve(followUp, null);
    await expect.poll(() => button(app).text()).toBe("최신 버전");
  });

  test("no newer version ends at up to date without installing", async () => {
    const app = await open();
    await app.bridge.resolve(await statusWithPendingCheck(app), "2.0.0");
    await expect.poll(() => button(app).enabled()).toBe(true);
    await button(app).click();
    await app.bridge.resolve(await app.bridge.waitForCall("check_update", await app.bridge.count("check_update")), null);
    await expect.poll(() => button(app).text()).toBe("최신 버전");
    expect(await button(app).enabled()).toBe(false);
    expect(await app.bridge.count("install_update")).toBe(0);
    await expect.poll(() => button(app).enabled(), { timeout: 10_000 }).toBe(true);
  });

  test.each([
    ["an install failure with the Error: prefix", "install", `Error:   ${LONG}`, `업데이트 실패: ${LONG.slice(0, 90)}`],
    ["an install failure", "install", "서명이 맞지 않습니다", "업데이트 실패: 서명이 맞지 않습니다"],
    ["an install failure without text", "install", "Error: ", "업데이트 실패"],
    ["a check failure", "check", "offline", "업데이트 실패: offline"],
  ])("%s is shown on the button", async (_, step, error, label) => {
    const app = await open();
    await app.bridge.reject(await statusWithPendingCheck(app), "down");
    await expect.poll(() => button(app).text()).toBe("업데이트 확인 실패 — 클릭해 재시도");
    await button(app).click();
    const check = await app.bridge.waitForCall("check_update", await app.bridge.count("check_update"));
    if (step === "check") {
      await app.bridge.reject(check, error);
    } else {
      await app.bridge.resolve(check, "2.0.0");
      await app.bridge.reject(await app.bridge.waitForCall("install_update"), error);
    }
    await expect.poll(() => button(app).text()).toBe(label);
    expect(await button(app).enabled()).toBe(false);
  });

  test.each([
    ["while it downloads", false, "다운로드 중…"],
    ["after it failed", true, "업데이트 실패: disk full"],
  ])("a slow earlier check answering %s does not overwrite the manual update", async (_, failFirst, label) => {
    const app = await open();
    await app.bridge.resolve(await statusWithPendingCheck(app), "2.0.0");
    await expect.poll(() => button(app).enabled()).toBe(true);
    // A check started on focus leaves the button usable while it waits.
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const slow = await app.bridge.waitForCall("check_update", await app.bridge.count("check_update"));
    expect(await button(app).enabled()).toBe(true);

    await button(app).click();
    const manual = await app.bridge.waitForCall("check_update", await app.bridge.count("check_update"));
    await app.bridge.resolve(manual, "2.0.0");
    const install = await app.bridge.waitForCall("install_update");
    expect(await button(app).text()).toBe("다운로드 중…");
    if (failFirst) await app.bridge.reject(install, "disk full");

    await app.bridge.resolve(slow, "2.0.0");
    await app.page.waitForTimeout(50);
    expect(await button(app).text()).toBe(label);
    expect(await button(app).enabled()).toBe(false);
  });

  test("a click while the update runs starts nothing more", async () => {
    const app = await open();
    await app.bridge.resolve(await statusWithPendingCheck(app), "2.0.0");
    await expect.poll(() => button(app).enabled()).toBe(true);
    await button(app).click();
    await app.page.locator(".update-btn").dispatchEvent("click");
    await app.bridge.emit("engine-self-update");
    await app.page.waitForTimeout(50);
    expect((await app.bridge.calls("check_update")).filter((c) => c.state === "pending")).toHaveLength(1);
  });
});

describe("silent update", () => {
  test("runs at start and installs a newer version without showing anything", async () => {
    const app = await open({ replies: { check_update: null } });
    const startup = await app.bridge.waitForCall("check_update");
    await app.bridge.resolve(startup, "2.0.0");
    const install = await app.bridge.waitForCall("install_update");
    await app.bridge.reject(install, "disk full");
    expect(await app.page.locator(".message").textContent()).toBe("");
    // Once it is over the update button works normally.
    await app.bridge.reply("check_update", { value: null });
    await signedIn(app);
    await expect.poll(() => button(app).text()).toBe("최신 버전");
  });

  test("on engine-self-update: checks, installs, and keeps the button as it was", async () => {
    const app = await open();
    await signedIn(app);
    await expect.poll(() => button(app).text()).toBe("최신 버전");
    await app.bridge.reply("check_update", { value: "2.0.0" });
    await app.bridge.emit("engine-self-update", { version: "2.0.0" });
    const install = await app.bridge.waitForCall("install_update");
    expect(await button(app).text()).toBe("최신 버전");
    await app.bridge.resolve(install);
    await app.page.waitForTimeout(50);
    expect(await button(app).text()).toBe("최신 버전");
  });

  test("does nothing while another update is running", async () => {
    const app = await open({ replies: { check_update: null } });
    await app.bridge.waitForCall("check_update");
    await app.bridge.emit("engine-self-update");
    await app.page.waitForTimeout(50);
    expect(await app.bridge.count("check_update")).toBe(1);
  });
});

describe("timers", () => {
  test("the silent update repeats every 30 minutes", async () => {
    const app = await open({ clock: true });
    expect(await app.bridge.count("check_update")).toBe(1);
    await app.page.clock.fastForward(1_799_000);
    expect(await app.bridge.count("check_update")).toBe(1);
    await app.page.clock.fastForward(2_000);
    await expect.poll(() => app.bridge.count("check_update")).toBe(2);
    await app.page.clock.fastForward(1_800_000);
    await expect.poll(() => app.bridge.count("check_update")).toBe(3);
  });

  test("the button is checked every 5 minutes and on focus, only on the status screen", async () => {
    const app = await open({ clock: true });
    const count = () => app.bridge.count("check_update");
    await app.page.clock.fastForward(300_000);
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await app.page.waitForTimeout(50);
    expect(await count()).toBe(1);

    await signedIn(app);
    await expect.poll(count).toBe(2);
    await app.page.clock.fastForward(300_000);
    await expect.poll(count).toBe(3);
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(count).toBe(4);
    await expect.poll(() => text(app.page, ".update-btn")).toBe("최신 버전");
  });
});
