// The name, agent id and identity a new bot is being created with, shared by both ways to create one.
import { useState } from "react";

export function useBotDraft() {
  const [name, setName] = useState("");
  const [alias, setAlias] = useState("");
  const [soul, setSoul] = useState("");
  return {
    name,
    setName,
    alias,
    setAlias,
    soul,
    setSoul,
    clear: () => {
      setName("");
      setAlias("");
      setSoul("");
    },
    // Both a name and an agent id are needed, and a user to own the bot.
    ready: (userId: string) => !!(name.trim() && alias.trim() && userId),
    // What the creation run is given of the draft.
    fields: () => ({ name: name.trim(), alias: alias.trim(), soul }),
  };
}

export type BotDraft = ReturnType<typeof useBotDraft>;
