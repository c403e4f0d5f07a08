// Group mentions of local bots. (Only the name the composer calls.)
export async function handleGroupMention(
  messageId: string,
  channelId: string,
  text: string,
  mentionedIds: string[],
  senderId: string,
  _mentionedAgain: string[],
  _memberIds: string[],
): Promise<void> {
  console.log("[GroupMention] 群里 @ 本机机器人还没有接上:", messageId, channelId, mentionedIds.join(","), senderId, text.length);
}
