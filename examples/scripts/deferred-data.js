// @ts-check
// The data side of a deferred command (see deferred-command.js). A
// device's post collects the command kept for it and gets it in the
// answer; a later post reports how it went under "acks":
//   {"sn": "TH-1", "t": 235, "acks": [{"serialNo": "s-1", "state": "success", "result": "done"}]}

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var data = JSON.parse(request.body);
  var acks = data.acks || [];
  var reported = [];
  for (var i = 0; i < acks.length; i++) {
    var table = context.getAndRemove('sent:' + acks[i].serialNo);
    if (table === undefined) {
      logger.Warn('an outcome of a command this table did not hand out:', acks[i].serialNo);
      continue;
    }
    var err = context.reportCommand(acks[i].serialNo, table, acks[i].state, acks[i].result);
    reported.push({ serialNo: acks[i].serialNo, error: err ? err.message : null });
  }
  var pending = context.getAndRemove('cmd:' + data.sn);
  if (pending !== undefined) context.put('sent:' + pending.serialNo, pending.table);
  return {
    message: { command: pending === undefined ? null : pending, reported: reported },
    result: [{ id: data.sn, values: { temperature: data.t } }]
  };
}
