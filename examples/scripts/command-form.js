// @ts-check
// A command processing script that sends a form and reads the answer in
// its callback. The relay command {"name": "relay", "params": {"action":
// "open"}} becomes
//   POST http://127.0.0.1:18090/cgi-bin/relay
//   Content-Type: application/x-www-form-urlencoded
//   action=open&meter=EM-1&tag=a&tag=b+c
// (the body object's keys in sorted order, a list giving one pair per value,
// spaces as +). The gateway answers "OK ..." or an error text.

/** @type {Vantor.CommandHandler} */
function handler(context, serialNo, table, customId, command) {
  var params = command.params || {};
  return {
    url: 'http://127.0.0.1:18090/cgi-bin/relay',
    method: 'post',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: { meter: customId, action: String(params.action || 'close'), tag: ['a', 'b c'] },
    options: { timeout: 5000 }
  };
}

/** @type {Vantor.CommandCallback} */
function callback(context, serialNo, table, deviceId, command, response) {
  var ok = response.statusCode === 200 && response.body.indexOf('OK') === 0;
  return { state: ok ? 'success' : 'failure', result: deviceId + ': ' + response.body };
}
