// @ts-check
// Points and how the table's tags convert them. The table "env" of
// instance.json has:
//   temperature  fixed 1, mod 0.1, valid while -40..85, else the latest valid value
//   humidity     tagValue raw 0..1000 onto 0..100, fixed 0
//   door         no rules: stored as given
// so a raw 235 is stored as 23.5, a raw humidity of 615 as 62 (61.5
// rounded), and a later temperature of 1000 (100.0, out of the range) as
// the device's latest valid temperature, 23.5.

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var rows = JSON.parse(request.body);
  return {
    message: 'ok',
    result: rows.map(function (row) {
      return {
        id: row.sn,
        time: row.time,
        values: { temperature: row.t, humidity: row.h, door: row.door === undefined ? null : row.door }
      };
    })
  };
}
