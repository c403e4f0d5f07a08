// Direct messages to local agents. (Only the names the chat views call; the relay itself
// lives with the agent connections.)
export async function handleDmMessage(channelId: string, content: string, suggestedBotId: string | undefined, senderId: string): Promise<void> {
  console.log("[DmRelay] 私聊转交本机机器人还没有接上:", channelId, suggestedBotId ?? "", senderId, content.length);
}

export async function resetDmChannel(_channelId: string): Promise<boolean> {
  return false;
}

