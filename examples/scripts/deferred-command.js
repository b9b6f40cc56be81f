// @ts-check
// A command processing script that defers its command: instead of sending
// it to the gateway, it keeps it in the table's context store and only
// wakes the gateway up. The gateway collects it with its next post (see
// deferred-data.js), which also reports the outcome.

/** @type {Vantor.CommandHandler} */
function handler(context, serialNo, table, customId, command) {
  // The callback gets the same command object (and the platform's device
  // id, not the custom id): what it needs of the handler goes along here.
  /** @type {any} */ (command).customId = customId;
  context.put('cmd:' + customId, {
    serialNo: serialNo,
    table: table,
    name: command.name,
    params: command.params || {}
  });
  return {
    url: 'http://127.0.0.1:18090/api/notify',
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: { device: customId, serialNo: serialNo },
    options: { timeout: 3000 }
  };
}

/** @type {Vantor.CommandCallback} */
function callback(context, serialNo, table, deviceId, command, response) {
  if (response.statusCode !== 200) {
    context.remove('cmd:' + /** @type {any} */ (command).customId);
    return { state: 'failure', result: 'the gateway answered ' + response.statusCode };
  }
  return { state: 'pending', result: 'waiting for the gateway to collect the command' };
}
