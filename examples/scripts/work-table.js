// @ts-check
// The platform's work tables: each post stores one row per reading in the
// work table "readings" and answers with the alarm limit of the work table
// "limits" (the row whose "sn" is the device's). The functions never
// throw: each answers {success, message, data}.

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var data = JSON.parse(request.body);
  var saved = client.saveWorkTableRow('readings', { sn: data.sn, t: data.t, ts: data.ts });
  if (!saved.success) {
    logger.Error('saving the reading failed:', String(saved.message));
    return { statusCode: 503, message: 'try again later' };
  }
  var limits = client.queryWorkTable('limits', { filter: { sn: data.sn }, limit: 1 });
  var limit = limits.success && limits.data.length > 0 ? limits.data[0]['max'] : null;
  return {
    message: { row: saved.data, limit: limit, alarm: limit !== null && data.t > limit },
    result: [{ id: data.sn, time: data.ts, values: { temperature: data.t } }]
  };
}
