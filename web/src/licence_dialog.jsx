// The "Before downloading" dialog of a licence gate (licence_gate.js).
import { useEffect, useState } from "preact/hooks";

export function LicenceDialog({ gate }) {
  const [question, setQuestion] = useState(gate.question);
  useEffect(() => {
    setQuestion(gate.question);
    return gate.subscribe(setQuestion);
  }, [gate]);
  if (!question?.groups) return null;
  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      gate.cancel();
    }
  };
  const allTicked = question.ticked.every(Boolean);
  return (
    <div class="dialog-backdrop" onKeyDown={onKeyDown}>
      <div class="dialog licence-dialog" role="dialog" aria-modal="true" aria-labelledby="licence-title">
        <h2 id="licence-title">Before downloading</h2>
        {question.groups.map((group, index) => (
          <section class="licence-group" key={group.id} data-group={group.id}>
            <h3>{group.title}</h3>
            <p>{group.summary}</p>
            <ul class="licence-components">
              {(group.components ?? []).map((component) => (
                <li key={`${component.name}-${component.version}`}>{`${component.name} · ${component.version}`}</li>
              ))}
            </ul>
            <p class="licence-links">
              {(group.links ?? []).map((link, linkIndex) => (
                <a
                  key={link.label}
                  href="#"
                  onClick={(event) => {
                    event.preventDefault();
                    gate.openLink(group.id, linkIndex);
                  }}
                >
                  {`${link.label} ↗`}
                </a>
              ))}
            </p>
            <label class="licence-box">
              <input
                type="checkbox"
                checked={question.ticked[index]}
                disabled={question.saving}
                onChange={(event) => gate.tick(index, event.currentTarget.checked)}
              />
              <span>{group.checkbox}</span>
            </label>
          </section>
        ))}
        <p class="licence-note">
          Your acknowledgment is saved only on this device. Package agreements and third-party notices are also available
          in About → Credits and licenses.
        </p>
        {question.error && (
          <p class="licence-error" role="alert">
            {question.error}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" disabled={question.saving} onClick={() => gate.cancel()}>
            Cancel
          </button>
          <button type="button" class="primary" disabled={!allTicked || question.saving} onClick={() => gate.agree()}>
            {question.saving ? "Saving…" : "Agree and continue"}
          </button>
        </div>
      </div>
    </div>
  );
}
