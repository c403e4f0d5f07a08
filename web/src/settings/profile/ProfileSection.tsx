// "个人资料": the user's name, avatar, status and bio at the companion service.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/client";
import type { UserProfile } from "../../api/records";
import { useBriefFlag } from "../../lib/useBriefFlag";
import { absoluteAvatar } from "../../members/memberRules";
import { useStore } from "../../store/store";
import { AvatarPickerModal } from "./AvatarPickerModal";
import "../account.css";
import { Button } from "../../widgets/Button";
import { messageOf } from "../../lib/errorText";

const STATUSES = [
  ["online", "在线"],
  ["busy", "忙碌"],
  ["idle", "离开"],
  ["invisible", "隐身"],
] as const;

const errMessage = (e: unknown, fallback: string) => messageOf(e) || (typeof e === "string" && e) || fallback;

export const stripBase = (url: string, base: string) => {
  const b = base.replace(/\/+$/, "");
  return b && url.startsWith(b) ? url.slice(b.length) : url;
};

export function ProfileSection({ userId }: { userId?: string }) {
  const user = useStore((s) => s.serverUser);
  const status = useStore((s) => s.userStatus);
  const setUserStatus = useStore((s) => s.setUserStatus);
  const [name, setName] = useState(user?.username || "Tovin");
  const [avatar, setAvatar] = useState<string | undefined>(user?.avatar);
  const [pending, setPending] = useState<string | null>(null);
  const [bio, setBio] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useBriefFlag(2000);
  const [picker, setPicker] = useState(false);
  const loaded = useRef(false);
  const id = userId || user?.id;

  useEffect(() => {
    if (!user || loaded.current) return;
    loaded.current = true;
    setName(user.username || "Tovin");
    setAvatar(user.avatar);
    api
      .getUserProfile(user.id)
      .then((p: UserProfile | null) => {
        const d = p?.data ?? p;
        if (d?.bio) setBio(String(d.bio));
        if (d?.status) setUserStatus(String(d.status));
      })
      .catch(() => {});
  }, [user, setUserStatus]);

  const base = api.baseUrl;
  const shown = absoluteAvatar(pending ?? avatar, base);

  const pick = async (url: string) => {
    setPending(url);
    if (!id) return;
    try {
      const answer: ({ avatar?: string; data?: { avatar?: string } } & Record<string, unknown>) | null =
        await api.updateUserAvatar(id, stripBase(url, base));
      const cur = useStore.getState().serverUser;
      const token = useStore.getState().serverToken;
      if (cur && token)
        useStore
          .getState()
          .setServerAuth(token, { ...cur, avatar: answer?.avatar ?? answer?.data?.avatar ?? stripBase(url, base) });
    } catch {
      /* saved again with the profile */
    }
  };

  const save = async () => {
    if (!id) return;
    setSaving(true);
    setError("");
    try {
      let newAvatar = avatar ?? "";
      if (pending) {
        newAvatar = stripBase(pending, base);
        await api.updateUserAvatar(id, newAvatar);
      }
      await api.updateUserProfile(id, { username: name, status, bio });
      await api.heartbeat(id, status);
      useStore.getState().refreshMembers();
      const cur = useStore.getState().serverUser;
      const token = useStore.getState().serverToken;
      if (cur && token) useStore.getState().setServerAuth(token, { ...cur, username: name, avatar: newAvatar });
      setAvatar(newAvatar || undefined);
      setPending(null);
      setSaved(true);
    } catch (e) {
      setError(errMessage(e, "保存失败"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="sec" data-testid="profile-section">
      <h2 className="sec-title">个人资料</h2>
      <div className="sec-block" style={{ display: "flex", gap: 20, alignItems: "center" }}>
        <Button
          kind="tile"
          className="avatar avatar-lg"
          style={{ border: 0, cursor: "pointer" }}
          title="更换头像"
          onClick={() => setPicker(true)}
        >
          {shown ? <img src={shown} alt="" /> : name.trim().charAt(0).toUpperCase() || "U"}
        </Button>
        <div>
          <Button kind="ghost" onClick={() => setPicker(true)}>
            更换头像
          </Button>
          <div className="sec-row-desc">推荐上传正方形图片</div>
          {pending && (
            <div className="sec-row-desc" style={{ color: "var(--warning-text-soft)" }}>
              新头像已选择，点击保存生效
            </div>
          )}
        </div>
      </div>
      <div className="sec-block">
        <label className="field-group">
          <span className="field-label">用户名</span>
          <input className="field" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field-group">
          <span className="field-label">用户 ID</span>
          <input className="field" value={userId || user?.id || "—"} readOnly />
        </label>
        <div className="field-group">
          <span className="field-label">状态</span>
          <div className="status-choices">
            {STATUSES.map(([v, label]) => (
              <Button
                kind="tab"
                key={v}
                className={`status-choice${status === v ? " on" : ""}`}
                onClick={() => setUserStatus(v)}
              >
                <span
                  className={`dot dot-${v}`}
                  style={{ position: "static", display: "inline-block", marginRight: 6 }}
                />
                {label}
              </Button>
            ))}
          </div>
        </div>
        <label className="field-group">
          <span className="field-label">个人简介</span>
          <textarea
            className="textarea"
            placeholder="介绍一下自己..."
            value={bio}
            onChange={(e) => setBio(e.target.value)}
          />
        </label>
        <div style={{ display: "flex", gap: 12, alignItems: "center" }}>
          <Button kind="primary" disabled={saving} onClick={() => void save()}>
            {saving ? "保存中..." : "保存更改"}
          </Button>
          {saved && <span className="msg-ok">保存成功 ✓</span>}
          {error && <span className="msg-err">{error}</span>}
        </div>
      </div>
      <AvatarPickerModal isOpen={picker} onClose={() => setPicker(false)} onSelect={(u) => void pick(u)} />
    </div>
  );
}
