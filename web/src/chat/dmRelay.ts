// Direct messages to local agents. (Only the names the chat views call; the relay itself
// lives with the agent connections.)
export async function handleDmMessage(channelId: string, content: string, suggestedBotId: string | undefined, senderId: string): Promise<void> {
  console.log("[DmRelay] 私聊转交本机机器人还没有接上:", channelId, suggestedBotId ?? "", senderId, content.length);
}

export async function resetDmChannel(_channelId: string): Promise<boolean> {
  return false;
}


// The composer's hand-off of the user's own DM (its local id), before its echo returns.
export function handOffDmMessage(args: { localId: string; channelId: string; content: string; botId: string | null; senderId: string }) {
  return handleDmMessage(args.channelId, args.content, args.botId ?? undefined, args.senderId);
}

// The service's id for a handed-off DM; this build keeps no hand-off table.
export function noteHandedOffServerId(_localId: string, _serverId: string) {}
