import { readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect, inject, test } from "vitest";
import { type App, SIGNED_IN, saveScreenshot, signedIn, useBrowser } from "./harness";

const open = useBrowser();

describe("build output", () => {
  test("is the document, one script, one style sheet and the wordmark, and stays small", async () => {
    const outDir = inject("outDir");
    const files = (await readdir(outDir, { recursive: true, withFileTypes: true }))
      .filter((f) => f.isFile())
      .map((f) => join(f.parentPath, f.name).slice(outDir.length + 1).replace(/\\/g, "/"))
      .sort();
    const css = files.find((f) => /^assets\/index-[\w-]+\.css$/.test(f));
    const js = files.find((f) => /^assets\/index-[\w-]+\.js$/.test(f));
    expect(files).toEqual(["Logo_Tirval.svg", css, js, "index.html"].sort());

    const html = await readFile(join(outDir, "index.html"), "utf8");
    expect(html.replace(/\s+/g, " ").trim()).toBe(
      `<!doctype html> <html lang="en"> <head> <meta charset="UTF-8" /> ` +
        `<meta name="viewport" content="width=device-width, initial-scale=1.0" /> <title>TIRVAL</title> ` +
        `<script type="module" crossorigin src="/${js}"></script> ` +
        `<link rel="stylesheet" crossorigin href="/${css}"> </head> <body> <div id="app"></div> </body> </html>`,
    );
    const script = await readFile(join(outDir, js!), "utf8");
    expect(script).not.toMatch(/sourceMappingURL/);

    // The whole interface is embedded into the Launcher executable.
    let total = 0;
    for (const f of files) total += (await stat(join(outDir, f))).size;
    expect(total).toBeLessThan(64 * 1024);
  });

  test("the wordmark is six white letters on a 2453 by 220 canvas", async () => {
    const svg = await readFile(join(inject("outDir"), "Logo_Tirval.svg"), "utf8");
    expect(svg).toMatch(/viewBox="0 0 2453 220"/);
    const paths = svg.match(/<path [^>]*>/g) ?? [];
    expect(paths).toHaveLength(6);
    for (const p of paths) expect(p).toMatch(/fill="#fff"/);
  });
});

async function style(app: App, selector: string, props: string[]) {
  return app.page.locator(selector).first().evaluate(
    (el, names) => Object.fromEntries(names.map((n) => [n, getComputedStyle(el).getPropertyValue(n)])),
    props,
  );
}

describe("appearance", () => {
  test("login screen", async () => {
    const app = await open();
    await app.page.click(".signin-btn.apple");
    expect(await style(app, ".screen.login", ["background-color", "color"])).toEqual({
      "background-color": "rgb(9, 21, 255)",
      color: "rgb(255, 255, 255)",
    });
    expect(await style(app, ".screen", ["font-family"])).toEqual({
      "font-family":
        'SUIT, "SUIT Variable", -apple-system, "Apple SD Gothic Neo", Pretendard, "Noto Sans KR", "Segoe UI", Roboto, sans-serif',
    });
    const google = await app.page.locator(".signin-btn.google").boundingBox();
    expect(google!.height).toBe(52);
    expect(google!.width).toBeLessThanOrEqual(360);
    expect(await style(app, ".signin-btn.google", ["font-size", "font-weight", "color", "background-color"])).toEqual({
      "font-size": "15px",
      "font-weight": "600",
      color: "rgb(10, 10, 10)",
      "background-color": "rgb(255, 255, 255)",
    });
    expect(await style(app, ".signin-btn.apple", ["background-color", "color"])).toEqual({
      "background-color": "rgb(0, 0, 0)",
      color: "rgb(255, 255, 255)",
    });
    expect(await style(app, ".message", ["color", "font-size"])).toEqual({
      color: "rgb(255, 217, 217)",
      "font-size": "12.5px",
    });
    expect(await style(app, ".legal", ["color", "font-size"])).toEqual({
      color: "rgba(255, 255, 255, 0.7)",
      "font-size": "11px",
    });
    await app.page.click(".message");
    await saveScreenshot(app.page, "login-ko.png");
  });

  test("status screen", async () => {
    const app = await open();
    await signedIn(app);
    await app.page.waitForFunction(() => !(document.querySelector(".update-btn") as HTMLButtonElement).disabled);
    const update = (await app.page.locator(".update-btn").boundingBox())!;
    expect(update.height).toBe(46);
    expect(update.width).toBeGreaterThanOrEqual(220);
    expect(await style(app, ".update-btn", ["color", "background-color", "font-size", "font-weight"])).toEqual({
      color: "rgb(9, 21, 255)",
      "background-color": "rgb(255, 255, 255)",
      "font-size": "15px",
      "font-weight": "700",
    });
    expect((await app.page.locator(".status .wordmark").boundingBox())!.width).toBe(288);
    const footer = (await app.page.locator(".footer").boundingBox())!;
    expect(footer.y + footer.height).toBe(640 - 16);
    expect(await style(app, ".version", ["color", "font-size"])).toEqual({
      color: "rgba(255, 255, 255, 0.4)",
      "font-size": "12px",
    });
    await saveScreenshot(app.page, "status-ko.png");

    await app.bridge.emit("engine-org-select", {
      orgs: [
        { id: "org-0", name: "Zeta Corp", locale: "" },
        { id: "org-1", name: "Acme", locale: "" },
      ],
    });
    await app.page.locator(".org-item").first().waitFor();
    const list = (await app.page.locator(".org-list").boundingBox())!;
    expect(list.width).toBe(248);
    await saveScreenshot(app.page, "status-ko-workspaces.png");
  });

  test("rejection dialog", async () => {
    const app = await open();
    await signedIn(app, { rejected: true });
    await app.page.waitForTimeout(300);
    const card = (await app.page.locator(".reject-card").boundingBox())!;
    expect(card.width).toBeLessThanOrEqual(320);
    expect((await app.page.locator(".reject-retry").boundingBox())!.height).toBe(48);
    expect((await app.page.locator(".reject-mark").boundingBox())!).toMatchObject({ width: 150, height: 13 });
    expect(await style(app, ".reject-backdrop", ["background-color", "backdrop-filter"])).toEqual({
      "background-color": "rgba(9, 21, 255, 0.32)",
      "backdrop-filter": "blur(4px)",
    });
    expect(await style(app, ".reject-card", ["border-radius", "animation-duration"])).toEqual({
      "border-radius": "22px",
      "animation-duration": "0.2s",
    });
    expect(await style(app, ".reject-title", ["font-size", "font-weight"])).toEqual({
      "font-size": "18px",
      "font-weight": "800",
    });
    await saveScreenshot(app.page, "reject-ko.png");
  });
});

describe("window dragging", () => {
  // The shell moves the window on mousedown inside a drag region unless the
  // target is inside an element marked data-no-drag.
  const undraggable = () =>
    [...document.querySelectorAll("button, a, .org-list, .reject-backdrop")]
      .filter((el) => !el.closest("[data-no-drag]"))
      .map((el) => el.outerHTML.slice(0, 60));

  test("both screens are drag regions, their controls are not", async () => {
    const app = await open();
    expect(await app.page.locator("#app > .screen.login[data-drag-region]").count()).toBe(1);
    expect(await app.page.evaluate(undraggable)).toEqual([]);

    await signedIn(app, { rejected: true });
    await app.bridge.emit("engine-org-select", { orgs: [{ id: "a", name: "A" }] });
    await app.page.locator(".org-item").waitFor({ state: "attached" });
    expect(await app.page.locator("#app > .screen.status[data-drag-region]").count()).toBe(1);
    expect(await app.page.evaluate(undraggable)).toEqual([]);
    expect(await app.page.locator(".reject-backdrop[data-no-drag]").count()).toBe(1);
  });

  test("the page never stores anything", async () => {
    const app = await open();
    await signedIn(app, { ...SIGNED_IN });
    expect(
      await app.page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]),
    ).toEqual([0, 0, ""]);
  });
});
