// Who is logged in, and what starts and stops with the session.

import { ApiError, server } from "./api/server";
import type { User } from "./api/types";
import { startLive, stopLive } from "./alarms/live";
import { clearDevices, loadDevices } from "./devices/store";
import { Observable } from "./ui/observable";

export type SessionState = { kind: "checking" } | { kind: "out"; message: string } | { kind: "in"; user: User };

export const session = new Observable<SessionState>(server.token ? { kind: "checking" } : { kind: "out", message: "" });

export function isAdmin(state: SessionState = session.value): boolean {
  return state.kind === "in" && state.user.access?.group === "admin";
}

function end(message: string): void {
  stopLive();
  clearDevices();
  session.set({ kind: "out", message });
}

server.sessionEnded.on(end);

async function begin(): Promise<void> {
  const user = await server.currentUser();
  session.set({ kind: "in", user });
  startLive();
  void loadDevices();
}

/** Resumes a session kept from before a reload of the page. */
export async function resume(): Promise<void> {
  if (!server.token) return;
  try {
    await begin();
  } catch (e) {
    // A 401 has already ended the session with its message.
    if (!(e instanceof ApiError && e.status === 401)) {
      server.logout();
      end(`The server could not be reached: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
}

export async function login(username: string, password: string): Promise<string | null> {
  try {
    await server.login(username, password);
    await begin();
    return null;
  } catch (e) {
    server.logout();
    if (e instanceof ApiError) {
      if (e.status === 401) return "Wrong user name or password.";
      if (e.status === 403) return "This account is disabled.";
      if (e.status === 0) return "The server cannot be reached.";
      return `Log-in failed: ${e.message}`;
    }
    return `Log-in failed: ${e instanceof Error ? e.message : String(e)}`;
  }
}

export function logout(): void {
  server.logout();
  end("You have logged out.");
}
