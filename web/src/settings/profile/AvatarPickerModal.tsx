// "更换头像": a template avatar or an uploaded picture.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/client";
import { absoluteAvatar } from "../../members/memberRules";
import { Modal } from "../../widgets/Modal";
import { AvatarGrid } from "./AvatarGrid";
import { Button } from "../../widgets/Button";

export function AvatarPickerModal({
  isOpen,
  onClose,
  onSelect,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSelect: (url: string) => void;
}) {
  const [selected, setSelected] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (isOpen) setSelected(null);
  }, [isOpen]);
  const upload = async (f: File | undefined) => {
    if (!f) return;
    try {
      const answer: { url?: string } | null = await api.uploadBotAvatar(f, f.name);
      const url = absoluteAvatar(answer?.url, api.baseUrl);
      if (url) setSelected(url);
    } catch {
      /* the picker stays as it was */
    }
  };
  return (
    <Modal isOpen={isOpen} onClose={onClose} title="更换头像" size="md">
      <AvatarGrid selectedUrl={selected} onSelect={setSelected} />
      <input
        ref={file}
        type="file"
        accept="image/*"
        hidden
        data-testid="avatar-upload"
        onChange={(e) => void upload(e.target.files?.[0])}
      />
      <div className="modal-actions">
        <Button kind="ghost" onClick={() => file.current?.click()}>
          上传图片
        </Button>
        <span style={{ flex: 1 }} />
        <Button kind="ghost" onClick={onClose}>
          取消
        </Button>
        <Button
          kind="primary"
          disabled={!selected}
          onClick={() => {
            if (!selected) return;
            onSelect(selected);
            onClose();
          }}
        >
          确定
        </Button>
      </div>
    </Modal>
  );
}
