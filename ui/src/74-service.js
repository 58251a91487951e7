// Service notice: the held service state and the message of a refusal
// during maintenance.
const SVC_FALLBACK = '服务器暂时不可用';
let svc = null;

const svcErrData = (s) => errDetails(String(s)) || {};

const svcErrMessage = (s) => {
  const d = svcErrData(s);
  if (filled(d.message)) return String(d.message);
  if (svc && filled(svc.message)) return String(svc.message);
  return SVC_FALLBACK;
};
