// The audible alarm alert, made with Web Audio so no sound file has to ship. Muting is
// remembered in the browser and only silences the sound: alarms stay on screen.

import { Observable } from "../ui/observable";

const kMutedKey = "norvane.muted";

function readMuted(): boolean {
  try {
    return localStorage.getItem(kMutedKey) === "1";
  } catch {
    return false;
  }
}

export const muted = new Observable<boolean>(readMuted());
/** True while the browser keeps audio suspended until the operator interacts with the page. */
export const soundBlocked = new Observable<boolean>(false);
/** Alerts sounded (or due while muted) since the page loaded; shown for tests as data-alerts. */
export const alertsRaised = new Observable<number>(0);

let context: AudioContext | null = null;

export function setMuted(value: boolean): void {
  try {
    localStorage.setItem(kMutedKey, value ? "1" : "0");
  } catch {
    // Private windows may refuse storage; the switch still works for this page.
  }
  muted.set(value);
}

/** Creates or resumes the audio context; browsers allow that only inside a user gesture. */
export function unlockSound(): void {
  try {
    context ??= new AudioContext();
    if (context.state === "suspended") void context.resume().then(() => soundBlocked.set(false), () => undefined);
    else soundBlocked.set(false);
  } catch {
    context = null;
  }
}

function tone(ctx: AudioContext, frequency: number, start: number, length: number): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = "square";
  osc.frequency.value = frequency;
  gain.gain.setValueAtTime(0.0001, start);
  gain.gain.exponentialRampToValueAtTime(0.2, start + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + length);
  osc.connect(gain).connect(ctx.destination);
  osc.start(start);
  osc.stop(start + length + 0.02);
}

/** Sounds the alarm alert once (three falling two-tone beeps) unless muted. */
export function raiseAlert(): void {
  alertsRaised.set(alertsRaised.value + 1);
  document.documentElement.dataset["alerts"] = String(alertsRaised.value);
  if (muted.value) return;
  if (!context) unlockSound();
  const ctx = context;
  if (!ctx) return;
  if (ctx.state !== "running") {
    soundBlocked.set(true);
    void ctx.resume().then(() => soundBlocked.set(false), () => undefined);
    return;
  }
  const t = ctx.currentTime + 0.01;
  for (let i = 0; i < 3; i++) {
    tone(ctx, 988, t + i * 0.45, 0.18);
    tone(ctx, 740, t + i * 0.45 + 0.2, 0.18);
  }
}
