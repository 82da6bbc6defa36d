/** The end of every edit form: its error, if any, then Save and Cancel (both held while saving). */
export function FormFooter({ error, busy, onCancel }: { error: string; busy: boolean; onCancel: () => void }) {
  return (
    <>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="button-row">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : "Save"}
        </button>
        <button type="button" onClick={onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </>
  );
}
