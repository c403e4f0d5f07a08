// The sidebar's dialogs as state: which one is open, its fields, the current community's
// categories, and what submitting it does.
import { useEffect, useState } from "react";
import { api } from "../api/client";
import type { CategoryRecord, Created } from "../api/records";
import { errorText } from "../lib/errorText";
import { useStore } from "../store/store";
import { once, onceKey, peekOnce } from "../timing/timing";
import { toast } from "../widgets/toast";
import { moveToCategory } from "./channelOrder";
import { rebuildCommunities } from "./sidebarLoad";

export type SidebarDialog =
  | { kind: "addCommunity" }
  | { kind: "addChannel"; categoryId?: string }
  | { kind: "addCategory" }
  | { kind: "changeCategory"; channelId: string; categoryId?: string | null }
  | { kind: "rename"; id: string; type: "category" | "channel" }
  | { kind: "serverSettings" }
  | { kind: "channelSettings"; channelId: string }
  | { kind: "addFriend" }
  | { kind: "export"; channelId: string; name: string }
  | null;

export const teamAvatarPath = (r1 = Math.random(), r2 = Math.random()) =>
  `/avatars/team_avatars/${String(1 + Math.floor(r1 * 8)).padStart(2, "0")}${String(1 + Math.floor(r2 * 10)).padStart(2, "0")}.jpg`;

export function useSidebarDialog() {
  const currentServerId = useStore((s) => s.currentServerId);
  const user = useStore((s) => s.serverUser);
  const [dialog, setDialog] = useState<SidebarDialog>(null);
  const [name, setName] = useState("");
  const [categoryChoice, setCategoryChoice] = useState("");
  const [categories, setCategories] = useState<CategoryRecord[]>([]);
  const [mode, setMode] = useState<"choice" | "create" | "join">("choice");
  const [avatar, setAvatar] = useState<string | null>(null);
  const [pickAvatar, setPickAvatar] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!currentServerId) return;
    const key = onceKey.categories(currentServerId);
    const cached = peekOnce<CategoryRecord[]>(key);
    if (cached) setCategories(cached);
    void once(key, () => api.getCategories(currentServerId)).then(
      (r) => !r.skipped && setCategories(r.value),
      () => setCategories([]),
    );
  }, [currentServerId]);

  const close = () => {
    setDialog(null);
    setName("");
    setError("");
    setBusy(false);
    setMode("choice");
    setAvatar(null);
  };

  const openWithCategories = async (d: SidebarDialog & { kind: "addChannel" | "changeCategory" }) => {
    setDialog(d);
    setCategoryChoice(d.categoryId ?? "");
    if (!currentServerId) return;
    try {
      setCategories(await api.getCategories(currentServerId));
    } catch {
      setCategories([]);
    }
  };

  const submit = async () => {
    const st = useStore.getState();
    const n = name.trim();
    if (!dialog) return;
    try {
      setBusy(true);
      setError("");
      if (dialog.kind === "addCommunity") {
        if (!n) return;
        if (!user) return setError("请先登录");
        await api.createCommunity({ name: n, ...(avatar ? { avatar } : {}), owner_id: String(user.id) });
        await rebuildCommunities(String(user.id));
        close();
      } else if (dialog.kind === "addChannel") {
        if (!currentServerId || !n) return;
        if (!categoryChoice) return toast("请先创建分类");
        let answer: Created | null;
        try {
          answer = await api.createChannel({
            name: n,
            community_id: currentServerId,
            type: "group",
            category_id: categoryChoice,
          });
        } catch (e) {
          return toast(`创建频道失败：${errorText(e) || "请重试"}`);
        }
        if (!answer?.id) return toast("创建频道失败：服务器返回数据异常");
        st.addChannel(currentServerId, { id: String(answer.id), name: n, type: "group", category_id: categoryChoice });
        close();
      } else if (dialog.kind === "addCategory") {
        if (!currentServerId || !n) return;
        let answer: Created | null;
        try {
          answer = await api.createCategory(currentServerId, n);
        } catch (e) {
          return toast(`创建分类失败：${errorText(e) || "请重试"}`);
        }
        if (!answer?.id) return toast("创建分类失败：服务器返回数据异常");
        const cat = { id: String(answer.id), name: n, channels: [], type: "category", category_id: null };
        setCategories((list) => [...list, cat]);
        st.addCategory(currentServerId, cat);
        close();
      } else if (dialog.kind === "changeCategory") {
        if (!currentServerId) return toast("修改分类失败：未选择社团");
        if (!dialog.channelId) return toast("修改分类失败：频道ID丢失");
        try {
          await api.updateChannel(dialog.channelId, { category_id: categoryChoice || null });
        } catch (e) {
          return toast(`修改分类失败：${errorText(e) || "未知错误"}`);
        }
        const s = st.servers.find((x) => x.id === currentServerId);
        if (s)
          st.setServersOnly(
            st.servers.map((x) =>
              x === s ? { ...s, channels: moveToCategory(s.channels, dialog.channelId, categoryChoice || null) } : x,
            ),
          );
        close();
      } else if (dialog.kind === "rename") {
        if (!currentServerId || !n) return;
        try {
          if (dialog.type === "category") {
            await api.updateCategory(dialog.id, n);
            st.renameCategory(currentServerId, dialog.id, n);
          } else {
            await api.updateChannel(dialog.id, { name: n });
            st.renameChannel(currentServerId, dialog.id, n);
          }
          close();
        } catch (e) {
          toast(errorText(e) || "重命名失败");
        }
      }
    } catch (e) {
      setError(errorText(e) || "创建失败");
    } finally {
      setBusy(false);
    }
  };

  return {
    dialog,
    setDialog,
    name,
    setName,
    categoryChoice,
    setCategoryChoice,
    categories,
    setCategories,
    mode,
    setMode,
    avatar,
    setAvatar,
    pickAvatar,
    setPickAvatar,
    busy,
    error,
    close,
    openWithCategories,
    submit,
  };
}

export type SidebarDialogState = ReturnType<typeof useSidebarDialog>;
