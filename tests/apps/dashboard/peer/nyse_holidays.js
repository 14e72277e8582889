// Prints the holiday dates of npm nyse-holidays for the years FIRST..LAST
// as one JSON object {"<year>": ["YYYY-MM-DD", ...]}.
//
//   node nyse_holidays.js 2022 2040
'use strict';

const { getHolidays } = require('nyse-holidays');

const first = Number(process.argv[2]);
const last = Number(process.argv[3]);
const out = {};
for (let y = first; y <= last; y++) out[y] = getHolidays(y).map((h) => h.dateString).sort();
console.log(JSON.stringify(out));
