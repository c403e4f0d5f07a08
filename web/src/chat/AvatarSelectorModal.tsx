import { useEffect, useState, useEffectEvent } from "react";
import { api } from "../api/client";
import { sortTeamAvatars } from "./pickerRules";
import { Modal } from "../widgets/Modal";
import { Button, buttonClass } from "../widgets/Button";

export function AvatarSelectorModal({
  isOpen,
  onClose,
  onSelect,
  currentAvatar,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSelect: (url: string) => void;
  currentAvatar?: string;
}) {
  const [list, setList] = useState<{ filename: string; url: string }[] | null>(null);
  const [selected, setSelected] = useState<string | undefined>(currentAvatar);
  // Opening starts from the avatar in use then; a later change while open keeps the pick.
  const startPick = useEffectEvent(() => setSelected(currentAvatar));
  useEffect(() => {
    if (!isOpen) return;
    startPick();
    setList(null);
    void api.getTeamAvatars().then(
      (answer) => setList(sortTeamAvatars(Array.isArray(answer) ? answer : (answer?.data ?? []), api.baseUrl)),
      (e: unknown) => {
        console.warn("Failed to load avatars:", e);
        setList([]);
      },
    );
  }, [isOpen]);
  return (
    <Modal isOpen={isOpen} onClose={onClose} title="选择头像" size="md">
      {list === null ? (
        <div className="muted">加载中...</div>
      ) : (
        <div className="avatar-grid">
          {list.map((a) => (
            <Button
              kind="tile"
              key={a.url}
              className={`avatar-choice${selected === a.url ? " avatar-chosen" : ""}`}
              onClick={() => setSelected(a.url)}
            >
              <img src={a.url} alt="" />
            </Button>
          ))}
        </div>
      )}
      <label className={buttonClass({ kind: "link" })}>
        上传自定义头像
        <input
          type="file"
          accept="image/*"
          hidden
          onChange={(e) => console.log("[AvatarSelector] 选了本地图片，暂不上传:", e.target.files?.[0]?.name)}
        />
      </label>
      <div className="picker-foot">
        <span className="muted" />
        <Button shape="dialog" onClick={onClose}>
          取消
        </Button>
        <Button
          kind="primary"
          shape="dialog"
          disabled={!selected}
          onClick={() => {
            if (!selected) return;
            onSelect(selected);
            onClose();
          }}
        >
          确认选择
        </Button>
      </div>
    </Modal>
  );
}
