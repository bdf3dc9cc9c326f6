import { describe, expect, it } from "vitest";

import { createBridge, invalidResponseMessage } from "../../src/bridge.js";
import * as commands from "../../src/commands.js";
import { installFakeBridge } from "../support/fake_bridge.js";

// A bridge that records what reaches it and answers every command with null.
function recordingBridge() {
  const calls = [];
  return {
    calls,
    invokeCommand: async (...call) => {
      calls.push(call);
      return null;
    },
  };
}

// getModelLibrary -> get_model_library; OpenRouter is one word in the core's names.
const commandName = (exported) => exported.replace(/OpenRouter/g, "Openrouter").replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);

const COMMAND_FUNCTIONS = Object.entries(commands).filter(([name]) => name !== "serialAiSettingsCommands");

describe("the command functions", () => {
  it.each(COMMAND_FUNCTIONS)("%s sends its own command with the arguments it was given, and nothing else", async (name, send) => {
    const bridge = recordingBridge();
    const args = { id: "m1", confirmed: true };
    await send(bridge, args);
    // A command without arguments sends none, so that the bridge's default of {} goes on the wire.
    expect(bridge.calls).toEqual([send.length === 1 ? [commandName(name)] : [commandName(name), args]]);
    if (send.length === 2) expect(bridge.calls[0][1]).toBe(args);
  });

  it("reach the shell through the bridge by the core's names and answer its checked result", async () => {
    const library = { models: [] };
    const fake = installFakeBridge({ answers: { start_model_install: { ok: library }, get_model_library: { ok: library } } }, {});
    const bridge = createBridge(fake.shell);
    expect(await commands.startModelInstall(bridge, { id: "speech-b" })).toEqual(library);
    expect(await commands.getModelLibrary(bridge)).toEqual(library);
    expect(fake.calls).toEqual([
      { command: "start_model_install", args: { id: "speech-b" } },
      { command: "get_model_library", args: {} },
    ]);
  });

  it("refuse a result of the wrong shape with the invalid-response message", async () => {
    const fake = installFakeBridge({ answers: { get_model_library: { ok: [] }, remove_model: { ok: "removed" } } }, {});
    const bridge = createBridge(fake.shell);
    await expect(commands.getModelLibrary(bridge)).rejects.toBe(invalidResponseMessage("get_model_library"));
    await expect(commands.removeModel(bridge, { id: "m1", confirmed: true })).rejects.toBe(invalidResponseMessage("remove_model"));
  });

  it("keep the AI settings calls of one page in the order asked", async () => {
    const bridge = recordingBridge();
    const ai = commands.serialAiSettingsCommands(bridge);
    const settings = { backend: "local" };
    await Promise.all([ai.saveAiSettings({ settings }), ai.getAiSettings(), ai.connectOpenRouter(), ai.disconnectOpenRouter()]);
    expect(bridge.calls).toEqual([
      ["save_ai_settings", { settings }],
      ["get_ai_settings", undefined],
      ["connect_openrouter", undefined],
      ["disconnect_openrouter", undefined],
    ]);
  });
});
