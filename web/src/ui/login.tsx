import { useState } from "preact/hooks";
import { unlockSound } from "../alarms/sound";
import { login } from "../session";

export function Login({ message }: { message: string }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    // The log-in click is the user gesture browsers require before a page may play sound.
    unlockSound();
    setBusy(true);
    setError("");
    const failure = await login(username.trim(), password);
    setBusy(false);
    if (failure) setError(failure);
  };

  return (
    <main class="login">
      <form class="login-box" onSubmit={submit} aria-labelledby="login-title">
        <h1 id="login-title">norvane</h1>
        <p class="muted">Operator console</p>
        {message && !error && (
          <p class="notice" role="status">
            {message}
          </p>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <label>
          User name
          <input name="username" autocomplete="username" required autofocus value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Password
          <input name="password" type="password" autocomplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Logging in…" : "Log in"}
        </button>
      </form>
    </main>
  );
}
