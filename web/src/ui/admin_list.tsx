import type { ComponentChildren } from "preact";

interface AdminListProps {
  /** The screen's class and the id stem of its title. */
  name: string;
  title: string;
  /** Without it there is no add button (the viewer may not add). */
  add?: { label: string; onAdd: () => void };
  error?: string;
  columns: readonly string[];
  /** Shown as the only row when `rows` holds nothing. */
  empty: string;
  rows: ComponentChildren[];
  /** The edit form beside the list, if one is open. */
  form?: ComponentChildren;
}

/** A list screen of the administration: title and add button, the table of records, and the
 *  edit form beside it (below it on a tablet). */
export function AdminList({ name, title, add, error, columns, empty, rows, form }: AdminListProps) {
  return (
    <section class={`panel ${name}`} aria-labelledby={`${name}-title`}>
      <div class="toolbar">
        <h2 id={`${name}-title`}>{title}</h2>
        <span class="spacer" />
        {add && (
          <button type="button" class="primary" onClick={add.onAdd}>
            {add.label}
          </button>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="split">
        <table class="events" aria-label={title}>
          <thead>
            <tr>
              {columns.map((c) => (
                <th key={c}>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows}
            {rows.length === 0 && (
              <tr>
                <td colSpan={columns.length} class="muted">
                  {empty}
                </td>
              </tr>
            )}
          </tbody>
        </table>
        <div class="side">{form}</div>
      </div>
    </section>
  );
}
