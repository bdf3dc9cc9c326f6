// The licence acknowledgment before downloads: asks the core which agreements the ids still need,
// holds the open question for the dialog, and stores the acknowledgments once every box is ticked.
// One question at a time; a plain module, shared by the Models page and the first-run flow.
import { errorText } from "./bridge.js";
import * as commands from "./commands.js";

export const DOWNLOAD_CANCELLED = "Download cancelled.";

// bridge: createBridge(...); applySnapshot(snapshot) takes the snapshot the acknowledgment returns.
export function createLicenceGate(bridge, applySnapshot = () => {}) {
  let question = null; // { groups, ticked: [bool], saving, error, settle }
  const subscribers = new Set();
  const publish = () => {
    const shown = question && { groups: question.groups, ticked: question.ticked, saving: question.saving, error: question.error };
    for (const subscriber of subscribers) subscriber(shown);
  };

  // Resolves true when the download may go on, false when it was refused; rejects with the error
  // text when the requirements could not be read.
  async function request(ids) {
    if (question) return false;
    // Mark the question as open before the first await, so that a second request refuses at once.
    question = { groups: null, ticked: [], saving: false, error: null, settle: null };
    let groups;
    try {
      groups = await commands.getDownloadRequirements(bridge, { ids });
    } catch (error) {
      question = null;
      throw errorText(error);
    }
    if (!Array.isArray(groups) || groups.length === 0) {
      question = null;
      return true;
    }
    return new Promise((resolve) => {
      question = { groups, ticked: groups.map(() => false), saving: false, error: null, settle: resolve };
      publish();
    });
  }

  function finish(answer) {
    const settle = question?.settle;
    question = null;
    publish();
    if (settle) settle(answer);
  }

  function tick(index, ticked) {
    if (!question?.settle || question.saving) return;
    question = { ...question, ticked: question.ticked.map((value, at) => (at === index ? Boolean(ticked) : value)) };
    publish();
  }

  const allTicked = () => Boolean(question?.settle) && question.ticked.length > 0 && question.ticked.every(Boolean);

  async function agree() {
    if (!allTicked() || question.saving) return;
    question = { ...question, saving: true, error: null };
    publish();
    const acknowledgments = question.groups.map((group) => ({ id: group.id, version: group.version }));
    try {
      const snapshot = await commands.acknowledgeDownloadTerms(bridge, { acknowledgments });
      applySnapshot(snapshot);
      finish(true);
    } catch (error) {
      question = { ...question, saving: false, error: errorText(error) };
      publish();
    }
  }

  function cancel() {
    if (question?.settle && !question.saving) finish(false);
  }

  function openLink(group, index) {
    return commands.openDownloadLicense(bridge, { group, index }).catch(() => {});
  }

  return {
    request,
    tick,
    agree,
    cancel,
    openLink,
    allTicked,
    get question() {
      return question && question.settle ? { groups: question.groups, ticked: question.ticked, saving: question.saving, error: question.error } : null;
    },
    subscribe(subscriber) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
  };
}
