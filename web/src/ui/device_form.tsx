import { useState } from "preact/hooks";
import { describeError } from "../alarms/live";
import { server } from "../api/server";
import type { Device } from "../api/types";
import { FormFooter } from "./form_footer";

const kSecond = 1e9;
const kMillisecond = 1e6;

interface Draft {
  type: "q5" | "icmp";
  description: string;
  timeoutSeconds: string;
  addr: string;
  username: string;
  password: string;
  retries: string;
  pauseMs: string;
}

function draftOf(d: Device | null): Draft {
  return {
    type: d?.device_type === "icmp" ? "icmp" : "q5",
    description: d?.description ?? "",
    timeoutSeconds: d?.connection_timeout ? String(d.connection_timeout / kSecond) : "",
    addr: d?.addr ?? "",
    username: d?.username ?? "",
    password: "",
    retries: d?.retries_count ? String(d.retries_count) : "",
    pauseMs: d?.timeout ? String(d.timeout / kMillisecond) : "",
  };
}

/** Adds or edits a controller or a network host; an edit keeps every field it does not show. */
export function DeviceForm({ device, onDone }: { device: Device | null; onDone: (saved: Device | null) => void }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(device));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setDraft({ ...draft, ...patch });

  const submit = async (ev: Event) => {
    ev.preventDefault();
    const timeout = Number(draft.timeoutSeconds || "0");
    if (!Number.isFinite(timeout) || timeout < 0) return setError("The connection timeout must be a number of seconds.");
    if (draft.type === "q5" && !/^https?:\/\/./.test(draft.addr)) return setError("The controller address must start with http:// or https://.");
    if (!draft.addr.trim()) return setError("An address is needed.");
    const body: Record<string, unknown> = { ...(device ?? {}), id: device?.id ?? 0, device_type: draft.type };
    delete body["subdevices"];
    body["description"] = draft.description.trim();
    body["connection_timeout"] = Math.round(timeout * kSecond);
    body["addr"] = draft.addr.trim();
    if (draft.type === "q5") {
      body["username"] = draft.username;
      // An empty password on an edit keeps the stored one.
      body["password"] = draft.password;
    } else {
      body["retries_count"] = Math.max(0, Math.floor(Number(draft.retries || "0")));
      body["timeout"] = Math.round(Math.max(0, Number(draft.pauseMs || "0")) * kMillisecond);
    }
    setBusy(true);
    setError("");
    try {
      const saved = await server.saveDevice(draft.type, body);
      onDone(saved);
    } catch (e) {
      setError(describeError(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="details form" onSubmit={submit} aria-labelledby="device-form-title">
      <h3 id="device-form-title">{device ? `Edit ${device.description || `device ${device.id}`}` : "Add a device"}</h3>
      {!device && (
        <label class="field">
          Kind
          <select value={draft.type} onChange={(e) => set({ type: e.currentTarget.value as Draft["type"] })}>
            <option value="q5">Q5 controller</option>
            <option value="icmp">Network host (ping)</option>
          </select>
        </label>
      )}
      <label class="field">
        Name
        <input required value={draft.description} onInput={(e) => set({ description: e.currentTarget.value })} />
      </label>
      <label class="field">
        {draft.type === "q5" ? "Controller address (URL)" : "Host name or IP address"}
        <input required value={draft.addr} placeholder={draft.type === "q5" ? "http://192.0.2.10" : "192.0.2.20"} onInput={(e) => set({ addr: e.currentTarget.value })} />
      </label>
      {draft.type === "q5" ? (
        <>
          <label class="field">
            Controller user name
            <input value={draft.username} autocomplete="off" onInput={(e) => set({ username: e.currentTarget.value })} />
          </label>
          <label class="field">
            Controller password{device ? " (leave empty to keep)" : ""}
            <input type="password" autocomplete="new-password" value={draft.password} onInput={(e) => set({ password: e.currentTarget.value })} />
          </label>
        </>
      ) : (
        <>
          <label class="field">
            Echo requests per check (empty: 4)
            <input type="number" min={0} value={draft.retries} onInput={(e) => set({ retries: e.currentTarget.value })} />
          </label>
          <label class="field">
            Pause between requests, ms (empty: 300)
            <input type="number" min={0} value={draft.pauseMs} onInput={(e) => set({ pauseMs: e.currentTarget.value })} />
          </label>
        </>
      )}
      <label class="field">
        Connection timeout, s (empty: default)
        <input type="number" min={0} step="any" value={draft.timeoutSeconds} onInput={(e) => set({ timeoutSeconds: e.currentTarget.value })} />
      </label>
      {!device && draft.type === "q5" && <p class="muted small">The controller's circles, devices and ports are read from it when it is added.</p>}
      <FormFooter error={error} busy={busy} onCancel={() => onDone(null)} />
    </form>
  );
}
