import { useEffect, useState } from "preact/hooks";
import { describeError } from "../alarms/live";
import { ApiError, server } from "../api/server";
import type { User } from "../api/types";
import { deviceTrees, segments } from "../devices/store";
import { devicePickList } from "./format";
import { useObservable } from "./observable";
import { AdminList } from "./admin_list";
import { FormFooter } from "./form_footer";
import { MultiPicker } from "./pickers";

interface Draft {
  user: User | null;
  username: string;
  name: string;
  surname: string;
  patronymic: string;
  password: string;
  enabled: boolean;
  group: string;
  devices: number[];
  segments: number[];
}

function draftOf(u: User | null): Draft {
  return {
    user: u,
    username: u?.username ?? "",
    name: u?.name ?? "",
    surname: u?.surname ?? "",
    patronymic: u?.patronymic ?? "",
    password: "",
    enabled: u?.enabled ?? true,
    group: u?.access?.group ?? "operator",
    devices: u?.access?.allowed_device_ids ?? [],
    segments: u?.access?.allowed_segment_ids ?? [],
  };
}

function UserForm({ draft: initial, onDone }: { draft: Draft; onDone: (changed: boolean) => void }) {
  const trees = useObservable(deviceTrees);
  const segs = useObservable(segments);
  const [d, setD] = useState(initial);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });
  const creating = d.user === null;

  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (creating && !d.password) return setError("A new user needs a password.");
    const access = { group: d.group, allowed_device_ids: d.devices, allowed_segment_ids: d.segments };
    const record = { username: d.username.trim(), name: d.name, surname: d.surname, patronymic: d.patronymic, enabled: d.enabled, hidden: d.user?.hidden ?? false, access };
    setBusy(true);
    setError("");
    try {
      if (creating) await server.createUser({ ...record, password: d.password });
      else await server.updateUser({ ...d.user!, ...record, username: d.user!.username, ...(d.password ? { password: d.password } : {}) });
      onDone(true);
    } catch (e) {
      setError(e instanceof ApiError && e.status === 409 ? `The user name ${record.username} is taken.` : describeError(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="details form" onSubmit={submit} aria-labelledby="user-form-title">
      <h3 id="user-form-title">{creating ? "New user" : `Edit ${d.username}`}</h3>
      {creating && (
        <label class="field">
          User name
          <input required autocomplete="off" value={d.username} onInput={(e) => set({ username: e.currentTarget.value })} />
        </label>
      )}
      <label class="field">
        First name
        <input value={d.name} onInput={(e) => set({ name: e.currentTarget.value })} />
      </label>
      <label class="field">
        Surname
        <input value={d.surname} onInput={(e) => set({ surname: e.currentTarget.value })} />
      </label>
      <label class="field">
        Patronymic
        <input value={d.patronymic} onInput={(e) => set({ patronymic: e.currentTarget.value })} />
      </label>
      <label class="field">
        Password{creating ? "" : " (leave empty to keep)"}
        <input type="password" autocomplete="new-password" value={d.password} onInput={(e) => set({ password: e.currentTarget.value })} />
      </label>
      <label class="check">
        <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.currentTarget.checked })} /> May log in
      </label>
      <label class="field">
        Group
        <select value={d.group} onChange={(e) => set({ group: e.currentTarget.value })}>
          <option value="operator">operator</option>
          <option value="admin">admin</option>
        </select>
      </label>
      {d.group !== "admin" && (
        <>
          <MultiPicker
            label="Allowed devices (a device brings its line and everything below it)"
            chosen={d.devices}
            choices={devicePickList(trees)}
            size={8}
            onPick={(devices) => set({ devices })}
          />
          <MultiPicker label="Allowed segments" chosen={d.segments} choices={segs.map((s) => [s.id, s.name] as const)} size={5} onPick={(segments) => set({ segments })} />
        </>
      )}
      <FormFooter error={error} busy={busy} onCancel={() => onDone(false)} />
    </form>
  );
}

export function Users() {
  const [users, setUsers] = useState<User[]>([]);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<Draft | null>(null);
  const [tick, setTick] = useState(0);

  useEffect(() => {
    server.users().then(
      (list) => setUsers((list ?? []).sort((a, b) => a.username.localeCompare(b.username))),
      (e) => setError(describeError(e)),
    );
  }, [tick]);

  const remove = async (u: User) => {
    if (!confirm(`Delete the user ${u.username}?`)) return;
    try {
      await server.deleteUser(u.id);
      setTick(tick + 1);
    } catch (e) {
      setError(describeError(e));
    }
  };

  return (
    <AdminList
      name="users"
      title="Users"
      add={{ label: "Add user", onAdd: () => setEditing(draftOf(null)) }}
      error={error}
      columns={["User name", "Name", "Group", "Allowed", "Status", "Actions"]}
      empty="No users."
      rows={users.map((u) => (
        <tr key={u.id} class={u.enabled ? "" : "done"}>
          <td>{u.username}</td>
          <td>{[u.name, u.surname].filter(Boolean).join(" ")}</td>
          <td>{u.access?.group || "—"}</td>
          <td class="small">{u.access?.group === "admin" ? "everything" : `${u.access?.allowed_device_ids?.length ?? 0} devices, ${u.access?.allowed_segment_ids?.length ?? 0} segments`}</td>
          <td>{u.enabled ? "active" : "disabled"}</td>
          <td class="actions">
            <button type="button" onClick={() => setEditing(draftOf(u))}>
              Edit
            </button>
            <button type="button" class="danger" onClick={() => void remove(u)}>
              Delete
            </button>
          </td>
        </tr>
      ))}
      form={
        editing && (
          <UserForm
            key={editing.user?.id ?? "new"}
            draft={editing}
            onDone={(changed) => {
              setEditing(null);
              if (changed) setTick(tick + 1);
            }}
          />
        )
      }
    />
  );
}
