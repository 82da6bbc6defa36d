import { book, streamStatus } from "../alarms/live";
import { muted, setMuted, soundBlocked, unlockSound } from "../alarms/sound";
import type { User } from "../api/types";
import { isAdmin, logout, session } from "../session";
import { AlarmPanel } from "./alarm_panel";
import { Devices } from "./devices";
import { Footer } from "./footer";
import { Journal } from "./journal";
import { Login } from "./login";
import { useObservable } from "./observable";
import { href, route } from "./router";
import { Plans } from "./plans";
import { Rules } from "./rules";
import { Segments } from "./segments";
import { Users } from "./users";

function fullName(u: User): string {
  const name = [u.name, u.surname].filter(Boolean).join(" ");
  return name ? `${name} (${u.username})` : u.username;
}

function SoundSwitch() {
  const isMuted = useObservable(muted);
  const blocked = useObservable(soundBlocked);
  return (
    <button
      type="button"
      class={`sound ${isMuted ? "is-muted" : ""}`}
      aria-pressed={isMuted}
      title={isMuted ? "Alarm sound is muted; alarms are still shown" : "Mute the alarm sound"}
      onClick={() => {
        unlockSound();
        setMuted(!isMuted);
      }}
    >
      <span class="sound-icon" aria-hidden="true" />
      <span class="sound-label">{isMuted ? "Sound muted" : blocked ? "Click to enable sound" : "Sound on"}</span>
    </button>
  );
}

function Header({ user }: { user: User }) {
  const current = useObservable(route);
  useObservable(book);
  const open = book.value.unacknowledgedAlarms();
  const admin = isAdmin();
  const tabs: [string, string][] = [
    ["alarms", "Alarms"],
    ["journal", "Journal"],
    ["devices", "Devices"],
    ["segments", "Segments"],
    ["plans", "Plans"],
  ];
  if (admin) tabs.push(["rules", "Rules"], ["users", "Users"]);
  return (
    <header class="header">
      <span class="brand">norvane</span>
      <nav aria-label="Screens">
        {tabs.map(([screen, label]) => (
          <a key={screen} href={href(screen)} class={current.screen === screen ? "active" : ""} aria-current={current.screen === screen ? "page" : undefined}>
            {label}
            {screen === "alarms" && open > 0 && (
              <span class="badge" aria-label={`${open} unacknowledged alarms`}>
                {open}
              </span>
            )}
          </a>
        ))}
      </nav>
      <span class="spacer" />
      <SoundSwitch />
      <span class="user" data-testid="user">
        <span class="user-name">{fullName(user)}</span>
        <span class="group">{user.access?.group || "no group"}</span>
      </span>
      <button type="button" onClick={logout}>
        Log out
      </button>
    </header>
  );
}

function StreamBanner() {
  const status = useObservable(streamStatus);
  if (status !== "lost") return null;
  return (
    <div class="banner" role="alert" data-testid="stream-lost">
      The live event stream is lost. Reconnecting… Events that arrive meanwhile are loaded from the journal once the stream is back.
    </div>
  );
}

function Screen() {
  const current = useObservable(route);
  switch (current.screen) {
    case "journal":
      return <Journal />;
    case "devices":
      return <Devices selectedId={Number(current.id) || 0} />;
    case "segments":
      return <Segments />;
    case "plans":
      return <Plans planId={Number(current.id) || 0} />;
    case "rules":
      return isAdmin() ? <Rules /> : <p class="panel">Only administrators manage rules.</p>;
    case "users":
      return isAdmin() ? <Users /> : <p class="panel">Only administrators manage users.</p>;
    default:
      return <AlarmPanel />;
  }
}

export function App() {
  const state = useObservable(session);
  if (state.kind === "checking") return <p class="loading">Connecting…</p>;
  if (state.kind === "out") return <Login message={state.message} />;
  return (
    <div class="shell" onClick={unlockSound} onKeyDown={unlockSound}>
      <Header user={state.user} />
      <StreamBanner />
      <main class="content">
        <Screen />
      </main>
      <Footer />
    </div>
  );
}
