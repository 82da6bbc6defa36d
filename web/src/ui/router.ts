// Hash routes (#/journal, #/devices/12): the server serves one page, the hash picks the screen.

import { Observable } from "./observable";

export interface Route {
  screen: string;
  id: string;
}

function parse(): Route {
  const [screen = "", id = ""] = location.hash.replace(/^#\/?/, "").split("/");
  return { screen: screen || "alarms", id: decodeURIComponent(id) };
}

export const route = new Observable<Route>(parse());
addEventListener("hashchange", () => route.set(parse()));

export function href(screen: string, id?: string | number): string {
  return id === undefined ? `#/${screen}` : `#/${screen}/${encodeURIComponent(String(id))}`;
}
