// The Launcher window: login screen, status screen and the "running on another
// PC" dialog. All state lives here in memory; the Launcher is the authority and
// pushes its state with "engine-status".

import type { Bridge } from "./bridge";
import { accountLabel, errorText, escapeHtml as esc, updateFailureText, versionLabel } from "./format";
import { type Language, type TextKey, languageFromLocale, text } from "./i18n";
import { APPLE_ICON, CARET_ICON, GOOGLE_ICON } from "./icons";

export interface EngineStatus {
  loggedIn?: boolean;
  rejected?: boolean;
  rejectReason?: string | null;
  orgLocale?: string | null;
  email?: string | null;
  name?: string | null;
  root?: string | null;
  orgName?: string | null;
  orgId?: string | number | null;
}

export interface Org {
  id: string | number;
  name?: string | null;
  locale?: string | null;
}

interface SignInResult {
  jwt?: string;
  email?: string | null;
  name?: string | null;
}

/** Raised locally when the sign-in answer carries no session token. */
const NO_TOKEN_MESSAGE = "세션 토큰을 받지 못했습니다.";

const SILENT_UPDATE_EVERY_MS = 1_800_000;
const BUTTON_CHECK_EVERY_MS = 300_000;
const ROOT_BUTTON_COOLDOWN_MS = 1_200;
const RETRY_BUTTON_COOLDOWN_MS = 1_500;
const UPDATE_BUTTON_COOLDOWN_MS = 1_800;

const LOGO_SRC = "/Logo_Tirval.svg";

export function startApp(root: HTMLElement, bridge: Bridge): void {
  let screen: "login" | "status" | null = null;
  let status: EngineStatus | undefined;
  let version = "?";
  let language: Language = "ko";
  let pendingOrgs: Org[] | undefined;
  let updateBusy = false;
  let checkSeq = 0;

  const t = (key: TextKey) => text(language, key);
  const q = <T extends Element = HTMLElement>(sel: string) => root.querySelector<T>(sel);
  const ignore = () => {};

  function setTitle(): void {
    document.title = t("launcherTitle");
  }

  function brandMarkup(): string {
    return (
      `<div class="brand">` +
      `<img class="wordmark" src="${LOGO_SRC}" alt="TIRVAL" draggable="false">` +
      `<h1 class="title">${esc(t("launcherTitle"))}</h1>` +
      `</div>`
    );
  }

  // ---------------------------------------------------------------- login

  function showLogin(): void {
    screen = "login";
    closeOrgList();
    root.innerHTML =
      `<main class="screen login" data-drag-region>` +
      brandMarkup() +
      `<div class="signin">` +
      `<button type="button" class="signin-btn apple" data-no-drag>${APPLE_ICON}<span>${esc(t("continueApple"))}</span></button>` +
      `<button type="button" class="signin-btn google" data-no-drag>${GOOGLE_ICON}<span>${esc(t("continueGoogle"))}</span></button>` +
      `<p class="message" role="status" aria-live="polite"></p>` +
      `</div>` +
      `<p class="legal">${esc(t("termsPrivacyConsent"))}</p>` +
      `</main>`;

    const message = q(".message")!;
    q(".signin-btn.apple")!.addEventListener("click", () => {
      message.textContent = t("appleNotReady");
    });
    const google = q<HTMLButtonElement>(".signin-btn.google")!;
    google.addEventListener("click", () => void signIn(google, message));
  }

  async function signIn(button: HTMLButtonElement, message: HTMLElement): Promise<void> {
    if (button.disabled) return;
    const content = button.innerHTML;
    button.disabled = true;
    button.textContent = t("signingInBrowser");
    message.textContent = "";
    try {
      const result = await bridge.invoke<SignInResult | null>("google_login");
      if (!result || typeof result.jwt !== "string" || result.jwt === "") {
        throw new Error(NO_TOKEN_MESSAGE);
      }
      await bridge.invoke("start_engine", {
        jwt: result.jwt,
        email: result.email ?? null,
        name: result.name ?? null,
      });
      // The engine may already have reported the sign-in and shown the screen.
      if (screen !== "status") showStatus();
    } catch (e) {
      button.disabled = false;
      button.innerHTML = content;
      message.textContent = `${t("googleLoginFailed")}: ${errorText(e)}`;
    }
  }

  // --------------------------------------------------------------- status

  function showStatus(): void {
    screen = "status";
    closeOrgList();
    root.innerHTML =
      `<main class="screen status" data-drag-region>` +
      brandMarkup() +
      `<button type="button" class="root-btn" data-no-drag title="">` +
      `<span class="root-label">${esc(t("dbRootLabel"))}</span>` +
      `<span class="root-path">—</span>` +
      `</button>` +
      `<button type="button" class="update-btn" data-no-drag disabled>${esc(t("checkingUpdate"))}</button>` +
      `<footer class="footer">` +
      `<div class="org" data-no-drag>` +
      `<div class="org-list" role="listbox" data-no-drag hidden></div>` +
      `<button type="button" class="org-btn" data-no-drag aria-haspopup="listbox" aria-expanded="false" title="${esc(t("workspaceSelectTitle"))}">` +
      `<span class="org-name">${esc(t("workspacePlaceholder"))}</span>${CARET_ICON}` +
      `</button>` +
      `</div>` +
      `<div class="account">-</div>` +
      `<a class="logout" href="#" role="button" data-no-drag>${esc(t("logout"))}</a>` +
      `<div class="version">${esc(versionLabel(version))}</div>` +
      `</footer>` +
      `</main>`;

    const rootBtn = q<HTMLButtonElement>(".root-btn")!;
    rootBtn.addEventListener("click", () => {
      if (rootBtn.disabled) return;
      rootBtn.disabled = true;
      // The chosen folder comes back with the next engine-status.
      bridge
        .invoke("change_workspace")
        .catch(ignore)
        .finally(() => setTimeout(() => (rootBtn.disabled = false), ROOT_BUTTON_COOLDOWN_MS));
    });
    q(".update-btn")!.addEventListener("click", () => void manualUpdate());
    q(".org-btn")!.addEventListener("click", () => {
      if (orgListOpen) closeOrgList();
      else openOrgList(true);
    });
    q(".logout")!.addEventListener("click", (e) => {
      e.preventDefault();
      bridge.invoke("engine_logout").catch(ignore);
      status = undefined;
      showLogin();
    });

    fillStatus();
    void checkUpdateButton();
    if (pendingOrgs) {
      const orgs = pendingOrgs;
      pendingOrgs = undefined;
      openOrgList(false);
      renderOrgs(orgs);
    }
  }

  function fillStatus(): void {
    if (screen !== "status" || !status) return;
    q(".account")!.textContent = accountLabel(status.email, status.name);
    q(".version")!.textContent = versionLabel(version);
    const path = typeof status.root === "string" ? status.root : "";
    q(".root-path")!.textContent = path || "—";
    q(".root-btn")!.title = path;
    q(".org-name")!.textContent = status.orgName || t("workspacePlaceholder");
    q(".org-btn")!.title = t("workspaceSelectTitle");
  }

  // ------------------------------------------------- organisation selector

  let orgListOpen = false;
  // Bumped on every open and close so late answers of an earlier opening are dropped.
  let orgListSession = 0;

  function onOutsideClick(e: MouseEvent): void {
    const selector = q(".org");
    if (!selector || !(e.target instanceof Node) || !selector.contains(e.target)) closeOrgList();
  }

  function openOrgList(ask: boolean): void {
    const list = q(".org-list");
    const button = q(".org-btn");
    if (!list || !button) return;
    if (!orgListOpen) {
      orgListOpen = true;
      const session = ++orgListSession;
      list.hidden = false;
      q(".org")!.classList.add("open");
      button.setAttribute("aria-expanded", "true");
      // Registered a tick later so the click that opened the list does not close it.
      setTimeout(() => {
        if (orgListOpen && session === orgListSession) document.addEventListener("click", onOutsideClick);
      }, 0);
    }
    if (ask) {
      const session = orgListSession;
      list.innerHTML = `<div class="org-note">${esc(t("loadingEllipsis"))}</div>`;
      // The list itself arrives as engine-org-select; only a failure is read here.
      bridge.invoke("list_orgs").catch(() => {
        if (orgListOpen && session === orgListSession && list.isConnected) {
          list.innerHTML = `<div class="org-note">${esc(t("comboLoadFailed"))}</div>`;
        }
      });
    }
  }

  function closeOrgList(): void {
    document.removeEventListener("click", onOutsideClick);
    if (!orgListOpen) return;
    orgListOpen = false;
    orgListSession++;
    const list = q(".org-list");
    if (list) list.hidden = true;
    q(".org")?.classList.remove("open");
    q(".org-btn")?.setAttribute("aria-expanded", "false");
  }

  function renderOrgs(orgs: Org[]): void {
    const list = q(".org-list");
    if (!list) return;
    if (orgs.length === 0) {
      list.innerHTML = `<div class="org-note">${esc(t("noWorkspaces"))}</div>`;
      return;
    }
    const activeId = status?.orgId;
    list.innerHTML = orgs
      .map((org, i) => {
        const active = activeId != null && activeId !== "" && String(org.id) === String(activeId);
        return (
          `<button type="button" class="org-item${active ? " active" : ""}" role="option" ` +
          `aria-selected="${active}" data-index="${i}" data-no-drag>${esc(org.name)}</button>`
        );
      })
      .join("");
    list.querySelectorAll<HTMLButtonElement>(".org-item").forEach((item) => {
      item.addEventListener("click", () => selectOrg(orgs[Number(item.dataset.index)]));
    });
  }

  function selectOrg(org: Org): void {
    closeOrgList();
    const name = typeof org.name === "string" && org.name ? org.name : null;
    const nameEl = q(".org-name");
    if (nameEl) nameEl.textContent = name ?? t("workspacePlaceholder");
    // The engine answers with engine-status, which is what the screen trusts.
    bridge
      .invoke("select_org", { orgId: org.id, orgName: name, orgLocale: org.locale || null })
      .catch(ignore);
  }

  // ---------------------------------------------------------------- update

  function setUpdateButton(label: string, enabled: boolean): void {
    const button = q<HTMLButtonElement>(".update-btn");
    if (!button) return;
    button.textContent = label;
    button.disabled = !enabled;
  }

  async function checkUpdateButton(): Promise<void> {
    if (updateBusy) return;
    const seq = ++checkSeq;
    let label: string;
    try {
      const newer = await bridge.invoke<string | null>("check_update");
      label = typeof newer === "string" && newer ? t("update") : t("latestVersion");
    } catch {
      label = t("updateCheckFailed");
    }
    // A manual update or a newer check owns the button now.
    if (updateBusy || seq !== checkSeq) return;
    setUpdateButton(label, true);
  }

  async function manualUpdate(): Promise<void> {
    if (updateBusy) return;
    updateBusy = true;
    checkSeq++;
    setUpdateButton(t("checkingUpdate"), false);
    try {
      const newer = await bridge.invoke<string | null>("check_update");
      if (typeof newer === "string" && newer) {
        setUpdateButton(t("downloadingUpdate"), false);
        await bridge.invoke("install_update");
        // The Launcher normally restarts into the new version from here.
        setUpdateButton(t("restarting"), false);
      } else {
        setUpdateButton(t("latestVersion"), false);
      }
    } catch (e) {
      setUpdateButton(updateFailureText(t("updateFailed"), e), false);
    } finally {
      updateBusy = false;
      setTimeout(() => {
        const button = q<HTMLButtonElement>(".update-btn");
        if (!button) return;
        button.disabled = false;
        void checkUpdateButton();
      }, UPDATE_BUTTON_COOLDOWN_MS);
    }
  }

  async function silentUpdate(): Promise<void> {
    if (updateBusy) return;
    updateBusy = true;
    try {
      const newer = await bridge.invoke<string | null>("check_update");
      if (typeof newer === "string" && newer) await bridge.invoke("install_update");
    } catch {
      // Nothing is shown; the next round or the button tries again.
    } finally {
      updateBusy = false;
    }
  }

  // ------------------------------------------------------ rejection dialog

  function showRejection(reason: string): void {
    const existing = document.querySelector(".reject-backdrop");
    if (existing) {
      existing.querySelector(".reject-reason")!.textContent = reason;
      return;
    }
    const backdrop = document.createElement("div");
    backdrop.className = "reject-backdrop";
    backdrop.setAttribute("data-no-drag", "");
    backdrop.innerHTML =
      `<div class="reject-card" role="alertdialog" aria-modal="true" aria-labelledby="reject-title" aria-describedby="reject-reason" data-no-drag>` +
      `<div class="reject-mark" role="img" aria-label="TIRVAL"></div>` +
      `<h2 class="reject-title" id="reject-title">${esc(t("rejectTitle"))}</h2>` +
      `<p class="reject-reason" id="reject-reason">${esc(reason)}</p>` +
      `<button type="button" class="reject-retry" data-no-drag>${esc(t("retry"))}</button>` +
      `</div>`;
    document.body.appendChild(backdrop);
    const retry = backdrop.querySelector<HTMLButtonElement>(".reject-retry")!;
    retry.addEventListener("click", () => {
      if (retry.disabled) return;
      retry.disabled = true;
      retry.textContent = t("reconnecting");
      bridge.invoke("engine_retry").catch(ignore);
      setTimeout(() => {
        if (!retry.isConnected) return;
        retry.disabled = false;
        retry.textContent = t("retry");
      }, RETRY_BUTTON_COOLDOWN_MS);
    });
    retry.focus();
  }

  function removeRejection(): void {
    document.querySelector(".reject-backdrop")?.remove();
  }

  // ---------------------------------------------------------------- events

  function onStatus(payload: EngineStatus | null): void {
    status = payload ?? {};
    const next = languageFromLocale(status.orgLocale);
    const languageChanged = next !== language;
    language = next;
    if (languageChanged) setTitle();

    if (status.rejected === true) showRejection(status.rejectReason || t("rejectReasonDefault"));
    else removeRejection();

    if (status.loggedIn === true) {
      if (screen !== "status" || languageChanged) showStatus();
      else fillStatus();
    } else if (screen !== "login") {
      showLogin();
    }
  }

  function onOrgSelect(payload: { orgs?: Org[] } | null): void {
    const orgs = Array.isArray(payload?.orgs) ? payload.orgs : [];
    if (screen === "status" && q(".org-list")) {
      openOrgList(false);
      renderOrgs(orgs);
    } else {
      pendingOrgs = orgs;
    }
  }

  // --------------------------------------------------------------- start-up

  bridge.listen<EngineStatus | null>("engine-status", (e) => onStatus(e.payload));
  bridge.listen<{ orgs?: Org[] } | null>("engine-org-select", (e) => onOrgSelect(e.payload));
  bridge.listen("engine-self-update", () => void silentUpdate());

  void silentUpdate();
  setInterval(() => void silentUpdate(), SILENT_UPDATE_EVERY_MS);

  bridge
    .invoke<string>("app_version")
    .then((v) => {
      version = typeof v === "string" ? v : String(v ?? "");
      if (screen === "status") {
        q(".version")!.textContent = versionLabel(version);
        fillStatus();
      }
    })
    .catch(ignore);

  setTitle();
  showLogin();

  const checkIfShown = () => {
    if (screen === "status") void checkUpdateButton();
  };
  setInterval(checkIfShown, BUTTON_CHECK_EVERY_MS);
  window.addEventListener("focus", checkIfShown);
}
