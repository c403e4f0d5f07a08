// The voice section's advanced part: the recognition channel, the environment check, the
// resident recognition process and the model in use.
import type { VoiceDoctorReport, VoiceModel, VoiceWorkerStatus } from "./voiceApi";

export function VoiceAdvanced({
  report,
  reportErr,
  worker,
  selected,
}: {
  report: VoiceDoctorReport | null;
  reportErr: string;
  worker: VoiceWorkerStatus | null;
  selected: VoiceModel | null | undefined;
}) {
  return (
    <div className="voice-advanced">
      <div className="block-title">识别通道</div>
      <div className="muted small">
        默认在本机识别：音频不出本机，也不产生调用费用。只有本机不可用时（缺少运行库 / 模型， 或转写失败）才会
        <b>自动</b>改用云端；云端需要先在 「模型配置 → 能力密钥」配置 <code>asr / minimax</code> 或{" "}
        <code>asr / dashscope</code>，没配就不会启用。云端按服务商计费， 且音频会上传到对应服务商。
      </div>
      <div className="block-title">环境检查</div>
      <div className="muted small">
        {reportErr || (report ? `${report.ok ? "环境就绪" : "环境未就绪"}：${report.summary ?? ""}` : "")}
      </div>
      {(report?.recommendations ?? []).map((r: string, i: number) => (
        <div className="muted small" key={i}>
          · {r}
        </div>
      ))}
      <div className="block-title">常驻识别进程</div>
      <div className="muted small">
        {worker?.pid
          ? `运行中 · PID ${worker.pid} · 端口 ${worker.port}`
          : "未启动（第一次本机识别时自动拉起，之后复用）"}
      </div>
      <div className="block-title">当前识别模型</div>
      <div className="muted small">
        {selected
          ? `${selected.name} · 引擎 ${selected.engine}${selected.speedNote ? ` · ${selected.speedNote}` : ""}`
          : "未选择"}
      </div>
    </div>
  );
}
