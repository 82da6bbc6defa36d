// The choosers of the edit forms: one value from a list, or several. Values keep their type
// (a device id stays a number), so no form parses option text back.

export type Choice<T extends string | number> = readonly [value: T, label: string];

function valueOf<T extends string | number>(choices: readonly Choice<T>[], text: string): T | undefined {
  return choices.find(([value]) => String(value) === text)?.[0];
}

interface PickerProps<T extends string | number> {
  /** Names the list for screen readers and tests. */
  label: string;
  value: T;
  choices: readonly Choice<T>[];
  /** The first entry, standing for "nothing chosen yet"; `none` is its value. */
  placeholder?: { text: string; none: T };
  onPick: (value: T) => void;
}

/** One value from a list. */
export function Picker<T extends string | number>({ label, value, choices, placeholder, onPick }: PickerProps<T>) {
  return (
    <select
      aria-label={label}
      value={String(value)}
      onChange={(e) => {
        const picked = valueOf(choices, e.currentTarget.value);
        if (picked !== undefined) onPick(picked);
        else if (placeholder) onPick(placeholder.none);
      }}
    >
      {placeholder && <option value={String(placeholder.none)}>{placeholder.text}</option>}
      {choices.map(([v, text]) => (
        <option key={v} value={String(v)}>
          {text}
        </option>
      ))}
    </select>
  );
}

interface MultiPickerProps<T extends string | number> {
  label: string;
  chosen: readonly T[];
  choices: readonly Choice<T>[];
  /** Rows shown at once. */
  size: number;
  onPick: (values: T[]) => void;
}

/** Several values from a list, under a visible label. */
export function MultiPicker<T extends string | number>({ label, chosen, choices, size, onPick }: MultiPickerProps<T>) {
  return (
    <label class="field">
      {label}
      <select
        multiple
        size={size}
        onChange={(e) => onPick([...e.currentTarget.selectedOptions].map((o) => valueOf(choices, o.value)).filter((v): v is T => v !== undefined))}
      >
        {choices.map(([v, text]) => (
          <option key={v} value={String(v)} selected={chosen.includes(v)}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}
