// The settings dialog's sections about the account and its bots, by section id.
export { ProfileSection } from "./profile/ProfileSection";
export { AccountSection } from "./account/AccountSection";
export { BotsSection } from "./bots/BotsSection";
export { FriendsSection } from "./friends/FriendsSection";
export { CustomerServiceSection, SupportSection } from "./support/SupportSection";
