import type { Slice } from "./slice";

export interface ApprovalPrompt {
  open: boolean;
  agent?: string;
  sessionId?: string;
  requestId?: string;
  tool?: string;
  summary?: string;
  timeoutSecs?: number;
  receivedAtMs?: number;
  queueLen?: number;
  pending?: number;
}

export interface BotRiskTarget {
  botId: string;
  name: string;
  bindingAgentId?: string | null;
}

export interface AddMembersModal {
  open: boolean;
  channelId?: string;
  channelName?: string;
}

// The dialogs any view may open.
export interface DialogsSlice {
  addMembersModal: AddMembersModal;
  approvalPrompt: ApprovalPrompt;
  userSettingsOpen: boolean;
  userSettingsDefaultSection: string;
  botRiskTarget: BotRiskTarget | null;
  setAddMembersModal(v: AddMembersModal): void;
  setApprovalPrompt(v: ApprovalPrompt): void;
  setUserSettingsOpen(open: boolean, section?: string): void;
  openBotRiskDialog(target: BotRiskTarget): void;
  closeBotRiskDialog(): void;
}

export const createDialogsSlice: Slice<DialogsSlice> = (set) => ({
  addMembersModal: { open: false },
  approvalPrompt: { open: false },
  userSettingsOpen: false,
  userSettingsDefaultSection: "profile",
  botRiskTarget: null,
  setAddMembersModal: (addMembersModal) => set({ addMembersModal }),
  setApprovalPrompt: (approvalPrompt) => set({ approvalPrompt }),
  setUserSettingsOpen: (open, section) =>
    set({ userSettingsOpen: open, userSettingsDefaultSection: section ?? "profile" }),
  openBotRiskDialog: (botRiskTarget) => set({ botRiskTarget }),
  closeBotRiskDialog: () => set({ botRiskTarget: null }),
});
