// Small pure helpers shared by the screens.

const ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** Escapes a value for use in markup, text or attribute position alike. */
export function escapeHtml(value: unknown): string {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * The text of a failure. Native commands reject with a plain string; errors
 * raised by the page itself read "Error: <message>", as the sign-in line shows.
 */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  return String(error);
}

/** Longest error excerpt shown on the update button, which has room for little. */
export const UPDATE_ERROR_MAX = 90;

/**
 * The update button's failure label: the "Error:" prefix adds nothing for the
 * user, so it goes, and the rest is cut to what fits the button.
 */
export function updateFailureText(label: string, error: unknown): string {
  const detail = Array.from(errorText(error).replace(/^Error:\s*/, ""))
    .slice(0, UPDATE_ERROR_MAX)
    .join("");
  return detail ? `${label}: ${detail}` : label;
}

/** The footer's version line; empty until the Launcher has told its version. */
export function versionLabel(version: string): string {
  return version && version !== "?" ? `v${version}` : "";
}

/** Whatever identifies the signed-in account best. */
export function accountLabel(email: unknown, name: unknown): string {
  if (typeof email === "string" && email) return email;
  if (typeof name === "string" && name) return name;
  return "-";
}
