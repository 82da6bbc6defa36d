import { useEffect, useState } from "preact/hooks";
import { server } from "../api/server";
import type { Health } from "../api/types";

const kHealthPollMs = 30_000;

export function Footer() {
  const [version, setVersion] = useState("");
  const [health, setHealth] = useState<Health | null>(null);
  const [unreachable, setUnreachable] = useState(false);

  useEffect(() => {
    server.version().then((v) => setVersion(v.trim()), () => setVersion(""));
    let live = true;
    const poll = () =>
      server.health().then(
        (h) => live && (setHealth(h), setUnreachable(false)),
        () => live && setUnreachable(true),
      );
    void poll();
    const timer = setInterval(poll, kHealthPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  return (
    <footer class="footer">
      <span class="version" title={version}>
        {version ? version.split("\n")[0] : "version unknown"}
      </span>
      <span class="health" aria-live="polite">
        {unreachable && <span class="st-fault-text">server unreachable</span>}
        {!unreachable &&
          health &&
          Object.entries(health).map(([name, h]) => (
            <span key={name} class={h.status ? "ok-text" : "st-fault-text"} title={h.error_description ?? ""}>
              {name}: {h.status ? "ok" : `failing${h.error_description ? ` (${h.error_description})` : ""}`}
            </span>
          ))}
      </span>
    </footer>
  );
}
